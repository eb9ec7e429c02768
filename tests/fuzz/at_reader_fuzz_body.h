// The check the AT reader's fuzz target makes, shared with the unit tests
// that run its seed corpus: whatever a modem sends, the command in flight is
// ended at most once, is still in flight exactly when it was not ended, and
// an OK after the input ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/AtModem.h"

namespace atfuzz {

// The fault found for one input ("" for none). The first byte chooses the
// command: odd for AT+CMGS (which awaits the prompt), even for AT+CMGL=4.
inline std::string AtReaderOne(const std::uint8_t* pData, std::size_t cbData) {
  if (cbData == 0) return "";
  const bool bPrompt = (pData[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(pData + 1), cbData - 1);
  modem::AtReader reader;
  reader.Begin(bPrompt ? "AT+CMGS=5" : "AT+CMGL=4", bPrompt);
  int done = 0;
  int prompts = 0;
  auto drain = [&] {
    while (std::optional<modem::Event> event = reader.Next()) {
      if (event->type == modem::Event::Type::kDone) ++done;
      if (event->type == modem::Event::Type::kPrompt && ++prompts == 1) reader.BodySent("0001000B81");
      if (event->type == modem::Event::Type::kDone && event->response.lines.size() > modem::kMaxResponseLines) {
        return false;
      }
    }
    return reader.TakeTrace().size() <= modem::kMaxResponseLines;
  };
  // In pieces whose sizes the input's own bytes choose, as a port hands them.
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t piece = 1 + static_cast<unsigned char>(input[at]) % 64;
    reader.Feed(input.substr(at, piece));
    if (!drain()) return "a response or trace past its bound";
    at += piece;
  }
  if (prompts > 1) return "a second prompt for one command";
  if (done > 1) return "one command ended twice";
  if (reader.InFlight() != (done == 0)) return "in flight does not match the command's end";
  if (done == 0) {
    reader.Feed("\r\nOK\r\n");
    if (!drain()) return "a response or trace past its bound";
    if (done != 1) return "the command in flight was lost: OK did not end it";
  }
  return "";
}

}  // namespace atfuzz
