// The Radio Interface Layer: the library in the caller's process that talks to
// the radio. Its backend is chosen by OSTRID_RADIO; "sim", the default (also
// when it is empty), is the simulated network (`ostrid radio serve`), reached
// at run/radio.sock of the device root over the frames of
// platform/radio_protocol.h. "at" is a GSM modem, whose broker (`ostrid radio
// serve --modem`) serves the same socket. Any other value has no backend.
//
// Contract:
// - RIL_Initialize connects to the radio and registers a handle for a port
//   index (1..15) and a mask of notification classes. When the radio is not
//   running, or refuses the registration, it returns a negative HRESULT and
//   stores no handle. Any number of handles may be open on any index.
// - The callbacks run on threads of this layer, never on a thread of the
//   caller: one thread per handle runs all of that handle's callbacks, so a
//   handle's notifications arrive in the order the radio delivered them. A
//   send's result may arrive before RIL_SendMsg has returned. No lock of the
//   layer is held while a callback runs; a callback must not throw.
// - Incoming SMS-DELIVER TPDUs are decoded into an incoming RILMESSAGE and
//   given to the notify callback of every handle registered for the message
//   class, with RIL_NOTIFY_MESSAGE; the record lives until the callback
//   returns. The handle then answers the delivery: taken, unless the
//   callback said with RIL_SetNotifyResult that the device did not keep the
//   message (the network then keeps it and delivers it again). A TPDU that cannot be decoded is refused towards whoever
//   delivered it, with the reason naming the TPDU field, and never reaches a
//   callback.
// - A device that refused a delivery for memory (RIL_SetNotifyResult with
//   RIL_E_MEMORYCAPACITYEXCEEDED) says with RIL_SetMessageMemoryAvailable
//   once it has room again; a radio that takes the notice then tries what it
//   kept at once, instead of after its back-off. A radio that does not take
//   it (one of before the notice, or a modem, which does this itself) is not
//   sent it: it tries again on its own schedule, and at the next
//   registration.
// - RIL_SendMsg takes the 32-bit value RIL_SENDMSG_BLOCK_TAG followed by an
//   outgoing RILMESSAGE, encodes it as an SMS-SUBMIT and hands it to the
//   radio. It returns a positive command id as soon as the radio has taken
//   it (without waiting for the network), or a negative HRESULT when
//   refused. The result callback later reports RIL_RESULT_OK with the
//   message reference, or RIL_RESULT_ERROR with the radio's error word, as the
//   first 32-bit word of its data (cbData 4). Command ids are unique within
//   the process, across handles.
// - If the radio goes away, sends fail with RIL_E_RADIONOTAVAILABLE, each
//   accepted command still waiting for its result gets RIL_RESULT_ERROR with
//   RIL_E_RADIONOTAVAILABLE (no result can come for it any more), and the
//   layer reconnects by itself every 250 ms, registering again with the same
//   index and classes: a restarted radio reaches the registered handles
//   again.
// - The layer does not log.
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
// The device did not keep a delivered message (its store is full or cannot
// be written): the answer a phone gives the network for "memory capacity
// exceeded", after which the network keeps the message and tries again.
constexpr HRESULT RIL_E_MEMORYCAPACITYEXCEEDED = static_cast<HRESULT>(0x81000449u);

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
  DWORD dwMsgClass;  // 0: TP-DCS names no class; 1..4: message class 0..3
  DWORD dwAlphabet;  // RIL_DCSALPHABET_*; a compressed incoming body is 8-bit data
  DWORD dwIndication;
  DWORD dwLanguage;
};
static_assert(sizeof(RILMSGDCS) == 32, "RILMSGDCS is 32 bytes");

// One SMS. An outgoing message (dwType RIL_MSGTYPE_OUT_SUBMIT) fills
// raDestAddress, dwVPFormat and stVP; an incoming one (RIL_MSGTYPE_IN_DELIVER)
// has raOrigAddress and stSCReceiveTime (UTC) in the same places.
//
// Sent from an outgoing record: raDestAddress (dwType 0 unknown, 1
// international, 2 national; dwNumPlan; the address, a leading "+" dropped),
// rmdDataCoding.dwAlphabet and dwMsgClass, the header and the body. The
// other fields are not looked at: the SUBMIT has TP-PID 0, no validity
// period, and TP-MR 0 (the network numbers a device's messages).
// An incoming record has cbSize, dwType, raOrigAddress (cbSize, dwType = the
// TP-OA type of number, dwNumPlan, wszAddress), stSCReceiveTime,
// rmdDataCoding (cbSize, dwAlphabet, dwMsgClass), the header and the body;
// every other byte is zero.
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
  DWORD cbHdrLength;   // header elements, without the header-length octet
  DWORD cchMsgLength;  // septets, octets or UCS-2 characters
  BYTE rgbHdr[RIL_HDR_BYTES];
  BYTE rgbMsg[RIL_MSG_BYTES];  // septets packed from bit 0 (no fill bits), octets, or UCS-2 big-endian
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

// Connects to the radio and registers a handle (see the contract above),
// waiting 5 s at most for the radio's answer. pfnNotify may be null (no
// notifications), and so may pfnResult. Returns S_OK and stores the handle in
// *lphRil before any callback of it runs, or a negative HRESULT (E_INVALIDARG
// for an index outside 1..15 or a null lphRil; E_NOTIMPL for an OSTRID_RADIO
// backend that does not exist; RIL_E_RADIONOTAVAILABLE when the radio cannot
// be reached or does not answer; the radio's code when it refuses) and leaves
// *lphRil untouched.
HRESULT RIL_Initialize(DWORD dwIndex, RILRESULTCALLBACK pfnResult, RILNOTIFYCALLBACK pfnNotify,
                       DWORD dwNotificationClasses, std::uintptr_t dwParam, HRIL* lphRil);

// Sends the SMS in lpBlock (RIL_SENDMSG_BLOCK_TAG, then an outgoing
// RILMESSAGE; cbBlock = RIL_SENDMSG_BLOCK_SIZE). Waits for the radio to take
// it, 10 s at most. Returns a positive command id, or a negative HRESULT when
// refused (E_INVALIDARG for a bad handle or block, or a record that is no
// outgoing one or cannot be sent as one SMS; RIL_E_RADIONOTAVAILABLE while
// the radio is away or when it does not answer in time; the radio's code
// when it refuses; E_FAIL when called from one of the handle's own
// callbacks, which run on the one thread that would read the radio's
// answer: send on another handle from there). A refused send gets no result
// callback.
HRESULT RIL_SendMsg(HRIL hRil, const void* lpBlock, DWORD cbBlock);

// The answer a delivery gets when the device did not keep its message.
inline constexpr const char* RIL_MEMORYCAPACITYEXCEEDED_REASON = "memory capacity exceeded";

// Called from inside a notify callback for RIL_NOTIFY_MESSAGE, on the thread
// running it: how the handle answers the delivery once the callback returns.
// S_OK (what an answer is when this is not called): the device took the
// message. RIL_E_MEMORYCAPACITYEXCEEDED: it did not keep it (its store is
// full or cannot be written); the radio is answered with that code and the
// reason RIL_MEMORYCAPACITYEXCEEDED_REASON, and keeps the message to deliver
// it again later. The last call before the callback returns counts. Returns
// S_OK; E_INVALIDARG for any other value; E_FAIL when not called from such a
// callback (nothing is then changed).
HRESULT RIL_SetNotifyResult(HRESULT hrResult);

// Tells the radio, through the handle's connection, that the device's
// message memory has room again after it refused a delivery with
// RIL_E_MEMORYCAPACITYEXCEEDED, so that the radio tries the messages it kept
// at once. Waits for no answer (a write to a radio that does not read waits
// 5 s at most); may be called from any thread, a callback of the handle's
// own too. Call it once per refusal that is followed by room, not for every
// slot freed. Returns S_OK once the notice is sent; S_FALSE when the radio
// said at registration that it does not take the notice (nothing is sent:
// it tries again on its own); E_INVALIDARG for an unknown handle;
// RIL_E_RADIONOTAVAILABLE while the radio is away (its next registration
// tries what it kept anyway) or when the send fails.
HRESULT RIL_SetMessageMemoryAvailable(HRIL hRil);

// Ends the registration and closes the connection; after it returns no
// callback of the handle runs or will start. Called from elsewhere it waits
// for a callback of the handle that is running. Called from inside one of the
// handle's own callbacks it returns at once, and the handle ends when that
// callback returns. S_OK, or E_INVALIDARG for an unknown (or already closed)
// handle. A send of the handle waiting for the radio then fails with
// RIL_E_RADIONOTAVAILABLE.
HRESULT RIL_Deinitialize(HRIL hRil);
