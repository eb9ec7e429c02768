// The conversion between the Radio Interface Layer's message records
// (RILMESSAGE, platform/ril.h) and the TPDUs the radio carries
// (platform/tpdu.h): an incoming SMS-DELIVER becomes an incoming record, an
// outgoing record becomes an SMS-SUBMIT.
//
// Contract:
// - Pure: no I/O, no globals, no logging, no exceptions for bad input. A
//   TPDU is read only inside the view given; a record only inside its
//   fixed buffers (an address is looked for up to RIL_ADDRESS_UNITS units,
//   a header or body is taken only when its length fits its buffer).
// - A refusal is a tpdu::Error naming the TPDU field at fault, the same
//   Errors the codec gives, so a caller can say what was wrong.
#pragma once

#include <optional>

#include "platform/coding.h"
#include "platform/ril.h"
#include "platform/tpdu.h"

namespace ril {

// rmdDataCoding.dwMsgClass: 0 when TP-DCS names no class, else the class + 1.
inline constexpr DWORD kMsgClassBase = 1;

// Decodes an SMS-DELIVER into *pMsg, which it fills whole: cbSize, dwType
// RIL_MSGTYPE_IN_DELIVER, raOrigAddress (cbSize, dwType = TP-OA's type of
// number, dwNumPlan, the digits or the alphanumeric text), stSCReceiveTime
// (TP-SCTS in UTC), rmdDataCoding (cbSize, dwAlphabet, dwMsgClass; a
// compressed body is 8-bit data), the header without its length octet and
// the body as the TPDU holds it; every other byte zero. std::nullopt when
// done; else the Error that refused it (the codec's, or TP-OA / TP-UD for a
// sender, header or body too long for the record), and *pMsg holds nothing
// to use. REQUIRES: pMsg is not null.
std::optional<tpdu::Error> DecodeIncoming(coding::ByteView tpdu, RILMESSAGE* pMsg);

// The SMS-SUBMIT for an outgoing record. Looks only at cbSize, dwType,
// raDestAddress (dwType unknown, international or national; dwNumPlan 0..15;
// the digits, zero-terminated, a leading "+" dropped), rmdDataCoding
// (dwAlphabet, dwMsgClass), the header and the body; the SUBMIT has TP-MR 0,
// TP-PID 0 and no validity period. Refuses a record that is none (PDU for
// cbSize, TP-MTI for dwType), a destination it cannot send to (TP-DA), a
// coding it does not know (TP-DCS), a header or body past its buffer (TP-UD),
// and whatever the codec refuses (a body beyond one SMS, a digit that is
// none).
tpdu::Result<coding::Bytes> EncodeOutgoing(const RILMESSAGE& msg);

}  // namespace ril
