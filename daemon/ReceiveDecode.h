// The first of the receiving side's three steps (decode, decide, act; see
// daemon/RilMsgHandler.h): a received message record read into a message, or
// the reason the daemon refuses it.
//
// Everything in a record comes from whoever sent the SMS: the lengths are
// checked against the record's buffers before anything is read, and the
// sender address is read no further than its buffer. Decoding logs nothing
// and touches no shared state; the caller logs a refusal's line.
#pragma once

#include <string>
#include <variant>

#include "daemon/MsgStore.h"
#include "daemon/PushRegistry.h"
#include "platform/ril.h"

// Why a record is not a message for the daemon.
enum class RecordRefusal {
  kNoHeader,         // an ordinary message, not for an application
  kHeaderTooLong,    // cbHdrLength beyond rgbHdr
  kBodyTooLong,      // cchMsgLength of its alphabet beyond rgbMsg
  kMalformedHeader,  // the user data header does not parse
  kNoPort,           // no 16-bit destination port element
};

// A refused record, with the text of the ERROR line the refusal is logged
// with under "RilMsgHandler::ComposeMessage" (empty: not logged).
struct RefusedRecord {
  RecordRefusal reason;
  std::string strLogLine;
};

// The message a record holds, or why it is refused.
using DecodedRecord = std::variant<SmsMsg, RefusedRecord>;

// Decodes the record, checking in this order: a header at all (none: refused
// silently), the header's and the body's lengths against their buffers, the
// header, then (after the time and the sender are read) a destination port.
// The message gets the header's ports and concatenation fields, the service
// centre time in milliseconds since 1970-01-01 00:00 UTC (earlier times give
// 0; no time zone is applied), the sender with "+" in front of an
// international number that lacks it, and the body: GSM 7-bit or UCS-2 text,
// any other alphabet as bytes. Throws IOException "SystemTimeToFileTime()
// failed" (the platform error converted) when the time cannot be converted.
DecodedRecord DecodeReceivedRecord(const RILMESSAGE& record);

// How the radio gave the sender: a number when the address is of type
// international, national or unknown and reads as digits (after an optional
// "+"); a name otherwise (an alphanumeric address, whatever its text).
SenderKind SenderKindOf(const RILADDRESS& raAddress);
