// The options that say which SMS to hand over, declared once for the two
// verbs that take them: `ostrid radio deliver` (to this device's radio) and
// `ostrid network send` (to a member of the network). Each verb lists the
// ones it takes in its own usage order, which is also the order
// `ostrid --complete` offers them in.
//
// Contract: each declaration names what a missing value is ("--text needs a
// text"); `ostrid radio deliver` answers with the plain "--text needs a
// value" instead (PlainNeeds). What the values mean is each verb's business.
#pragma once

#include <vector>

#include "tools/Command.h"

namespace tools::deliver {

inline constexpr Option kPdu{"--pdu", "HEX", "an SMS-DELIVER TPDU in hex"};
inline constexpr Option kFrom{"--from", "ADDR", "a number or a name"};
inline constexpr Option kText{"--text", "T", "a text"};
inline constexpr Option kUcs2{"--ucs2"};
inline constexpr Option kHex{"--hex", "HEX", "bytes in hex"};
inline constexpr Option kPort{"--port", "P", "a port"};
inline constexpr Option kSourcePort{"--src-port", "S", "a port"};
inline constexpr Option kTime{"--time", "ISO-8601", "a time"};
inline constexpr Option kParts{"--parts", "N", "a number of parts"};
inline constexpr Option kReference{"--ref", "R", "a reference number"};

// `options` with the plain "<name> needs a value" when a value is missing.
inline std::vector<Option> PlainNeeds(std::vector<Option> options) {
  for (Option& option : options) option.needs = nullptr;
  return options;
}

}  // namespace tools::deliver
