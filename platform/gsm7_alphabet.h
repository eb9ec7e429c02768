// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038,
// 6.2.1 and 6.2.1.1) as a pure lookup between septet values and UTF-16
// text. The TPDU codec (platform/tpdu.h) works on septet values only; this
// table turns them into text where a record wants text, as for an
// alphanumeric sender, and back where a program builds one.
//
// Contract:
// - Septet values are 0x00..0x7F; a higher bit in an input value is ignored.
// - Decoding never fails. An escape (0x1B) followed by a code the extension
//   table does not hold gives the character of that code in the default
//   table, as 23.038 tells a receiver to; two escapes in a row, or an escape
//   that ends the input, give a space.
// - Encoding fails on the first unit neither table holds; nothing partial is
//   meant to be used then.
// - No state, no allocation beyond the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gsm7 {

// The escape to the extension table.
constexpr std::uint8_t kEscape = 0x1B;

// The default alphabet by septet value. The escape's slot holds U+FFFF, which
// is no character, so that no text unit encodes to it.
inline constexpr char16_t kDefaultAlphabet[128] = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',  // 0x00
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',  // 0x08
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',  // 0x10
    u'\u03A3', u'\u0398', u'\u039E', u'\uFFFF', u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',  // 0x18
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',      // 0x20
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',       // 0x28
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',       // 0x30
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',       // 0x38
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',       // 0x40
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',       // 0x48
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',       // 0x50
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',  // 0x58
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',       // 0x60
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',       // 0x68
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',       // 0x70
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',  // 0x78
};

// One character of the extension table: the code that follows the escape.
struct ExtensionEntry {
  std::uint8_t code;
  char16_t unit;
};

inline constexpr ExtensionEntry kExtensionTable[] = {
    {0x0A, u'\f'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['},  {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'\u20AC'},
};

// The text of a sequence of septet values (see the contract for escapes).
inline std::u16string SeptetsToText(std::span<const std::uint8_t> septets) {
  std::u16string text;
  text.reserve(septets.size());
  for (std::size_t i = 0; i < septets.size(); ++i) {
    const std::uint8_t septet = septets[i] & 0x7F;
    if (septet != kEscape) {
      text.push_back(kDefaultAlphabet[septet]);
      continue;
    }
    if (i + 1 == septets.size()) {
      text.push_back(u' ');
      break;
    }
    const std::uint8_t code = septets[++i] & 0x7F;
    char16_t unit = code == kEscape ? u' ' : kDefaultAlphabet[code];
    for (const ExtensionEntry& entry : kExtensionTable) {
      if (entry.code == code) unit = entry.unit;
    }
    text.push_back(unit);
  }
  return text;
}

// The septet values of a text: one for a character of the default alphabet,
// the escape and a code for one of the extension table. std::nullopt when a
// unit is in neither.
inline std::optional<std::vector<std::uint8_t>> TextToSeptets(std::u16string_view text) {
  std::vector<std::uint8_t> septets;
  septets.reserve(text.size());
  for (char16_t unit : text) {
    bool found = false;
    for (std::uint8_t septet = 0; septet < 128 && !found; ++septet) {
      if (septet != kEscape && kDefaultAlphabet[septet] == unit) {
        septets.push_back(septet);
        found = true;
      }
    }
    for (const ExtensionEntry& entry : kExtensionTable) {
      if (!found && entry.unit == unit) {
        septets.push_back(kEscape);
        septets.push_back(entry.code);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return septets;
}

}  // namespace gsm7
