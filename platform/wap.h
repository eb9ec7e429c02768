// The WAP library: WDP datagrams over SMS through the device's radio
// (platform/ril.h).
//
// Contract:
// - WapOpen(WAP_LAYER_WDP, local port) binds the local port for the process;
//   a port already bound (by this process) fails with
//   HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS); another layer fails with
//   E_INVALIDARG.
// - WapSend sends the unit data as 8-bit data (TP-DCS 0x04) with the 16-bit
//   application port element (destination port, source port = the handle's
//   local port); data larger than one SMS (133 octets with the port element)
//   goes in parts of 128 octets, each with a concatenation element with an
//   8-bit reference. It returns once every part was accepted (S_OK), or the
//   first failure; parts already sent stay sent.
// - WapClose releases the port.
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
  DWORD dwPrimitiveId;       // WAP_PRIMITIVE_ID_T_DUNITDATA
  DWORD dwPrimitiveType;     // WAP_PRIMITIVE_TYPE_REQUEST
  DWORD dwValidFields;       // WDP_FIELD_ALL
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
// given it receives an event the caller does not own and must not close.
HRESULT WapOpen(WAP_LAYER wlLayer, DWORD dwLocalPort, WAP_HANDLE* phWap, HANDLE* phMessageAvailableEvent);

// Sends the unit data (see the contract).
HRESULT WapSend(WAP_HANDLE hWap, const WDP_UNITDATA* pUnitData);

// Releases the port: S_OK, or E_INVALIDARG for an unknown handle.
HRESULT WapClose(WAP_HANDLE hWap);
