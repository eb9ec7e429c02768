// The Radio Interface Layer: the library in the caller's process that talks to
// the radio. Its backend is chosen by OSTRID_RADIO; "sim", the default, is the
// simulated network (`ostrid radio serve`), reached at run/radio.sock of the
// device root.
//
// Contract:
// - RIL_Initialize connects to the radio and registers a handle for a port
//   index (1..15) and a mask of notification classes. When the radio is not
//   running, or refuses the registration, it returns a negative HRESULT and
//   stores no handle. Any number of handles may be open on any index.
// - The callbacks run on threads of this layer, never on a thread of the
//   caller. A handle's notifications arrive in the order the radio delivered
//   them. A send's result may arrive before RIL_SendMsg has returned.
// - Incoming SMS-DELIVER TPDUs are decoded into an incoming RILMESSAGE and
//   given to the notify callback of every handle registered for the message
//   class, with RIL_NOTIFY_MESSAGE. A TPDU that cannot be decoded is refused
//   towards whoever delivered it and never reaches a callback.
// - RIL_SendMsg takes the 32-bit value RIL_SENDMSG_BLOCK_TAG followed by an
//   outgoing RILMESSAGE, encodes it as an SMS-SUBMIT and hands it to the
//   radio. It returns a positive command id at once, or a negative HRESULT
//   when refused. The result callback later reports RIL_RESULT_OK with the
//   message reference, or RIL_RESULT_ERROR with the radio's error word, as the
//   first 32-bit word of its data.
// - If the radio goes away, sends fail with a negative result and the layer
//   reconnects by itself: a restarted radio reaches the registered handles
//   again.
//
// The records' byte layout is this project's own, fixed below by
// static_assert: the offsets the daemon writes for an outgoing message, and
// the incoming fields in the same places.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

// A registration with the radio; null is none.
struct RIL_HANDLE__;
using HRIL = RIL_HANDLE__*;

// ---- values -------------------------------------------------------------------

constexpr DWORD RIL_NCLASS_MESSAGE = 0x00020000;
constexpr DWORD RIL_NOTIFY_MESSAGE = 0x00020001;  // data: an incoming RILMESSAGE

constexpr DWORD RIL_RESULT_OK = 1;
constexpr DWORD RIL_RESULT_ERROR = 3;

constexpr HRESULT RIL_E_NETWKOUTOFORDER = static_cast<HRESULT>(0x81000447u);
constexpr HRESULT RIL_E_NETWKTEMPFAILURE = static_cast<HRESULT>(0x81000448u);
constexpr HRESULT RIL_E_OPNOTALLOWED = static_cast<HRESULT>(0x81000704u);
// The radio is not reachable (not running, or gone).
constexpr HRESULT RIL_E_RADIONOTAVAILABLE = static_cast<HRESULT>(0x81000014u);

// Address types (raDestAddress / raOrigAddress dwType).
constexpr DWORD RIL_ADDRTYPE_UNKNOWN = 0;
constexpr DWORD RIL_ADDRTYPE_INTERNATIONAL = 1;
constexpr DWORD RIL_ADDRTYPE_NATIONAL = 2;
constexpr DWORD RIL_ADDRTYPE_ALPHANUM = 5;

// Alphabets (rmdDataCoding.dwAlphabet).
constexpr DWORD RIL_DCSALPHABET_DEFAULT = 1;  // GSM 7-bit default alphabet
constexpr DWORD RIL_DCSALPHABET_8BIT = 2;
constexpr DWORD RIL_DCSALPHABET_UCS2 = 3;

// Message record types (RILMESSAGE dwType).
constexpr DWORD RIL_MSGTYPE_IN_DELIVER = 0x00010001;
constexpr DWORD RIL_MSGTYPE_OUT_SUBMIT = 0x00020001;

// The 32-bit value that opens RIL_SendMsg's block.
constexpr DWORD RIL_SENDMSG_BLOCK_TAG = 3550;

constexpr int RIL_ADDRESS_UNITS = 256;
constexpr int RIL_HDR_BYTES = 256;
constexpr int RIL_MSG_BYTES = 1364;

// ---- records --------------------------------------------------------------------

struct RILADDRESS {
  DWORD cbSize;
  DWORD dwParams;
  DWORD dwType;
  DWORD dwNumPlan;
  WCHAR wszAddress[RIL_ADDRESS_UNITS];  // zero-terminated; digits without "+"
};
static_assert(sizeof(RILADDRESS) == 528, "RILADDRESS is 528 bytes");

struct RILMSGDCS {
  DWORD cbSize;
  DWORD dwParams;
  DWORD dwType;
  DWORD dwFlags;
  DWORD dwMsgClass;
  DWORD dwAlphabet;
  DWORD dwIndication;
  DWORD dwLanguage;
};
static_assert(sizeof(RILMSGDCS) == 32, "RILMSGDCS is 32 bytes");

// One SMS. An outgoing message (dwType RIL_MSGTYPE_OUT_SUBMIT) fills
// raDestAddress, dwVPFormat and stVP; an incoming one (RIL_MSGTYPE_IN_DELIVER)
// has raOrigAddress and stSCReceiveTime (UTC) in the same places.
struct RILMESSAGE {
  DWORD cbSize;
  DWORD dwParams;
  RILADDRESS raSvcCtrAddress;
  DWORD dwType;
  DWORD dwFlags;
  union {
    RILADDRESS raDestAddress;
    RILADDRESS raOrigAddress;
  };
  DWORD dwProtocolID;
  RILMSGDCS rmdDataCoding;
  DWORD dwVPFormat;
  union {
    SYSTEMTIME stVP;
    SYSTEMTIME stSCReceiveTime;
  };
  DWORD cbHdrLength;             // header elements, without the header-length octet
  DWORD cchMsgLength;            // septets, octets or UCS-2 characters
  BYTE rgbHdr[RIL_HDR_BYTES];
  BYTE rgbMsg[RIL_MSG_BYTES];    // septets one per byte (from bit 0), octets, or UCS-2 big-endian
};
static_assert(sizeof(RILMESSAGE) == 2756, "RILMESSAGE is 2756 bytes");
static_assert(offsetof(RILMESSAGE, raSvcCtrAddress) == 8);
static_assert(offsetof(RILMESSAGE, dwType) == 536);
static_assert(offsetof(RILMESSAGE, dwFlags) == 540);
static_assert(offsetof(RILMESSAGE, raDestAddress) == 544);
static_assert(offsetof(RILMESSAGE, raOrigAddress) == 544);
static_assert(offsetof(RILMESSAGE, dwProtocolID) == 1072);
static_assert(offsetof(RILMESSAGE, rmdDataCoding) == 1076);
static_assert(offsetof(RILMESSAGE, dwVPFormat) == 1108);
static_assert(offsetof(RILMESSAGE, stVP) == 1112);
static_assert(offsetof(RILMESSAGE, stSCReceiveTime) == 1112);
static_assert(offsetof(RILMESSAGE, cbHdrLength) == 1128);
static_assert(offsetof(RILMESSAGE, cchMsgLength) == 1132);
static_assert(offsetof(RILMESSAGE, rgbHdr) == 1136);
static_assert(offsetof(RILMESSAGE, rgbMsg) == 1392);

// RIL_SendMsg's block: the tag, then the record.
constexpr DWORD RIL_SENDMSG_BLOCK_SIZE = 4 + sizeof(RILMESSAGE);
static_assert(RIL_SENDMSG_BLOCK_SIZE == 2760, "the send block is 2760 bytes");

// ---- calls -----------------------------------------------------------------------

// dwParam is the caller's user parameter, passed back unchanged (wide enough
// for a pointer).
using RILRESULTCALLBACK = void (*)(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData,
                                   std::uintptr_t dwParam);
using RILNOTIFYCALLBACK = void (*)(DWORD dwCode, const void* lpData, DWORD cbData, std::uintptr_t dwParam);

// Connects to the radio and registers a handle (see the contract above).
// pfnNotify may be null (no notifications). Returns S_OK and stores the
// handle in *lphRil, or a negative HRESULT (E_INVALIDARG for an index outside
// 1..15 or a null lphRil; RIL_E_RADIONOTAVAILABLE when the radio cannot be
// reached; the radio's code when it refuses) and leaves *lphRil untouched.
HRESULT RIL_Initialize(DWORD dwIndex, RILRESULTCALLBACK pfnResult, RILNOTIFYCALLBACK pfnNotify,
                       DWORD dwNotificationClasses, std::uintptr_t dwParam, HRIL* lphRil);

// Sends the SMS in lpBlock (RIL_SENDMSG_BLOCK_TAG, then an outgoing
// RILMESSAGE; cbBlock = RIL_SENDMSG_BLOCK_SIZE). Returns a positive command
// id, or a negative HRESULT when refused at once (E_INVALIDARG for a bad
// handle or block, RIL_E_RADIONOTAVAILABLE while the radio is away, the
// radio's code when it refuses).
HRESULT RIL_SendMsg(HRIL hRil, const void* lpBlock, DWORD cbBlock);

// Ends the registration; after it returns no callback of the handle runs or
// will start. S_OK, or E_INVALIDARG for an unknown handle.
HRESULT RIL_Deinitialize(HRIL hRil);
