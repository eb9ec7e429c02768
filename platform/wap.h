// The WAP library: WDP datagrams over SMS through the device's radio
// (platform/ril.h).
//
// Contract:
// - WapOpen(WAP_LAYER_WDP, local port) binds the local port for the process;
//   a port already bound (by this process) fails with
//   HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS); another layer fails with
//   E_INVALIDARG. Each handle holds a registration with the radio of its
//   own, as an SMS handle does (sms.h): when the radio cannot be reached or
//   refuses, WapOpen returns the RIL's negative result and binds nothing.
// - WapSend sends the unit data as 8-bit data (TP-DCS 0x04) with the 16-bit
//   application port element 05 04 (destination port, source port = the
//   handle's local port; the record's dwSourcePort is not looked at); data
//   larger than one SMS (133 octets with the port element) goes in parts of
//   128 octets, each with the port element and then a concatenation element
//   00 03 with an 8-bit reference (a counter of the process), the part count
//   and the part's number from 1. Empty data is one SMS with the port element
//   alone. A destination that begins with "+" is international; any other is
//   sent as dialled (type unknown), since the record's address type names the
//   bearer, not the type of number. The parts go one after the other, each
//   once the previous one's result has come. It returns once every part was
//   accepted (S_OK), or the first failure, as SmsSendMessage reports it;
//   parts already sent stay sent.
// - WapClose releases the port.
// - Every call may come from any thread, also several at once.
//
// The unit-data record keeps the phone's field order; its byte layout is this
// project's own (a pointer is 8 bytes here), fixed by static_assert.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

struct WAP_HANDLE__;
using WAP_HANDLE = WAP_HANDLE__*;

enum WAP_LAYER : DWORD { WAP_LAYER_WDP = 1 };

constexpr DWORD WAP_PRIMITIVE_ID_T_DUNITDATA = 1;
constexpr DWORD WAP_PRIMITIVE_TYPE_REQUEST = 1;
constexpr DWORD WAP_ADDRESS_TYPE_GSM_SMS = 2;
constexpr DWORD WDP_FIELD_ALL = 0x1F;
constexpr int WAP_ADDRESS_UNITS = 64;

struct WDP_UNITDATA {
  DWORD dwPrimitiveId;    // WAP_PRIMITIVE_ID_T_DUNITDATA
  DWORD dwPrimitiveType;  // WAP_PRIMITIVE_TYPE_REQUEST
  DWORD dwValidFields;    // WDP_FIELD_ALL
  DWORD dwSourceAddressType;
  WCHAR wszSourceAddress[WAP_ADDRESS_UNITS];
  DWORD dwSourcePort;
  DWORD dwDestinationAddressType;
  WCHAR wszDestinationAddress[WAP_ADDRESS_UNITS];  // zero-terminated; "+" for international
  DWORD dwDestinationPort;
  const BYTE* pbUserData;
  DWORD dwUserDataSize;
};
static_assert(offsetof(WDP_UNITDATA, wszSourceAddress) == 16);
static_assert(offsetof(WDP_UNITDATA, dwSourcePort) == 144);
static_assert(offsetof(WDP_UNITDATA, dwDestinationAddressType) == 148);
static_assert(offsetof(WDP_UNITDATA, wszDestinationAddress) == 152);
static_assert(offsetof(WDP_UNITDATA, dwDestinationPort) == 280);
static_assert(offsetof(WDP_UNITDATA, pbUserData) == 288);
static_assert(offsetof(WDP_UNITDATA, dwUserDataSize) == 296);

// Binds the local port (0..65535). phMessageAvailableEvent may be null; when
// given it receives an event the caller does not own and must not close. It
// lives until WapClose and is never signalled: nothing is received here.
HRESULT WapOpen(WAP_LAYER wlLayer, DWORD dwLocalPort, WAP_HANDLE* phWap, HANDLE* phMessageAvailableEvent);

// Sends the unit data (see the contract). The record must be a
// WAP_PRIMITIVE_ID_T_DUNITDATA of WAP_PRIMITIVE_TYPE_REQUEST, its destination
// terminated within its array and holding digits the radio can send, its
// destination port at most 65535, and pbUserData must hold dwUserDataSize
// octets, at most 255 parts; otherwise it fails with E_INVALIDARG and nothing
// is sent. dwValidFields and the address types are not looked at.
HRESULT WapSend(WAP_HANDLE hWap, const WDP_UNITDATA* pUnitData);

// Releases the port: S_OK, or E_INVALIDARG for an unknown handle.
HRESULT WapClose(WAP_HANDLE hWap);
