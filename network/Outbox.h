// The simulated network's outbox: every SMS-SUBMIT it received (that
// decoded), in order, with what became of it, in radio/outbox.jsonl of the
// device root. The record format is defined here once, for the network that
// writes it and `ostrid radio sent` that reads it.
//
// A record is one JSON object on one line, its members always in this order:
//   {"time":"2024-05-01T12:00:00Z","mr":0,"to":"+15555550100",
//    "type":"international","pid":0,"dcs":0,"alphabet":"gsm7","udh":"",
//    "text":"Hi","pdu":"0100...","result":"ok"}
// - time: when the network received it, UTC, to the second;
// - mr: the TP-MR the network gave it (also inside "pdu"); for a send it did
//   not take, the one the device sent;
// - to, type: TP-DA, "+" before the digits of an international number, an
//   alphanumeric address as its text; type is the type of number's name
//   (unknown, international, national, network-specific, subscriber,
//   alphanumeric, abbreviated, reserved);
// - pid, dcs: TP-PID and TP-DCS as numbers; alphabet: gsm7, 8bit or ucs2;
// - udh: the user data header's elements in hex (without the header length
//   octet), "" without TP-UDHI;
// - text for an uncompressed 7-bit or UCS-2 body, else data: the body in hex;
// - pdu: the TPDU as the network holds it, in hex;
// - result: "ok" (taken: acknowledged, numbered, answered RIL_RESULT_OK and
//   routed), "failed" followed by "error":"0x%08X" (answered
//   RIL_RESULT_ERROR with that word), "refused" followed by "code":"0x%08X"
//   (its acknowledgement was that failure), or "unanswered" (acknowledged and
//   never answered).
// Strings are UTF-8 with ", \ and control characters escaped.
//
// Reading is strict about what it needs (the pdu must decode) and ignores
// members it does not know, so records may grow. A record without "result"
// (written before attempts were kept) reads as taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding.h"
#include "platform/tpdu.h"

namespace simnet {

// The text of an address: "+digits" for an international number, the digits
// of any other number, the text of an alphanumeric address.
std::string AddressText(const tpdu::Address& address);

// "2024-05-01T12:00:00Z" for seconds since 1970 (UTC).
std::string IsoUtcTime(std::int64_t unixSeconds);

// What became of one SMS-SUBMIT the network received.
struct SendResult {
  enum class What { kOk, kFailed, kRefused, kUnanswered };
  What what = What::kOk;
  std::uint32_t value = 0;  // kFailed: the error word; kRefused: the code

  bool Taken() const { return what == What::kOk; }
  // The "result" word: "ok", "failed", "refused", "unanswered".
  const char* Word() const;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

// The names the outbox and the console give a TP-OA/TP-DA type of number
// ("international", "alphanumeric", ...) and an alphabet ("gsm7", "8bit",
// "ucs2"): one spelling for every JSON the network writes.
const char* TypeOfNumberName(tpdu::TypeOfNumber type);
const char* AlphabetName(tpdu::Alphabet alphabet);

// The record line (without its newline) of `pdu`, which decoded to `submit`,
// received at `unixSeconds`, with what became of it.
std::string FormatOutboxLine(const tpdu::Submit& submit, coding::ByteView pdu, std::int64_t unixSeconds,
                             const SendResult& result = {});

// One readable line for a record: time, reference, destination, alphabet,
// header and body, and for a send not taken what became of it, as in
//   2024-05-01T12:00:00Z mr=0 to=+15555550100 gsm7 text="Hi"
//   2024-05-01T12:00:00Z mr=1 to=4471234567 8bit udh=050415B315B3 data=0102
//   2024-05-01T12:00:00Z mr=0 to=4471234567 gsm7 text="Hi" FAILED error=0x81000447
//   2024-05-01T12:00:00Z mr=0 to=4471234567 gsm7 text="Hi" REFUSED code=0x81000704
//   2024-05-01T12:00:00Z mr=0 to=4471234567 gsm7 text="Hi" UNANSWERED
std::string SummaryLine(const tpdu::Submit& submit, std::string_view time, const SendResult& result = {});

// A record read back: its time, its decoded TPDU and what became of it.
struct OutboxEntry {
  std::string time;
  tpdu::Submit submit;
  SendResult result;
};

// Reads one record line; std::nullopt with the reason in *pProblem when it is
// no JSON object of strings and numbers, lacks "time" or "pdu", the pdu
// does not decode as an SMS-SUBMIT, or its "result" (or that result's
// "error" or "code") is not one this format writes.
std::optional<OutboxEntry> ParseOutboxLine(std::string_view line, std::string* pProblem);

// Appends `line` and a newline to the file at `path` (created, mode 0600;
// never through a final symbolic link, and only to a regular file, so a FIFO
// there fails at once). False with the reason in *pProblem.
bool AppendLine(const std::string& path, const std::string& line, std::string* pProblem);

}  // namespace simnet
