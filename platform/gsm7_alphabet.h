// The GSM 7-bit default alphabet codec (3GPP TS 23.038, 6.1.2.1, 6.2.1 and
// 6.2.1.1): the default alphabet and its extension table, the test whether a
// text can travel in that alphabet and how many septets it takes, the lookup
// between text and septet values, and the packing of septets into octets with
// the fill bits a user data header asks for. Every layer that turns text into
// septets or septets into octets uses this one codec: the SMS library, the
// TPDU codec (platform/tpdu.h), the daemon's codec (utils/Gsm7BitCodec.h) and
// its segment planner, and the tool.
//
// The callers differ in the characters they carry (Repertoire): the standard
// repertoire is 23.038's; the daemon's codec leaves out the form feed and
// sends U+0000 as a space. Each caller names its repertoire once.
//
// Contract:
// - Septet values are 0x00..0x7F; a higher bit in an input value is ignored.
// - SeptetsToText never fails. An escape (0x1B) followed by a code the
//   extension table does not hold gives the character of that code in the
//   default table, as 23.038 tells a receiver to; two escapes in a row, or an
//   escape that ends the input, give a space.
// - Encoding fails on the first unit the repertoire does not carry; nothing
//   partial is meant to be used then.
// - Pure: no state, no logging, no allocation beyond the result.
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

// ---- repertoires ----------------------------------------------------------

// The characters a codec carries beyond the default alphabet's 127 (the
// escape's slot holds none).
struct Repertoire {
  // The extension table's form feed (the escape, then 0x0A).
  bool formFeed = true;
  // U+0000, sent as a space (0x20): a receiver that decodes an escape shows
  // a space for one it does not know, and an escape on its own would take
  // the next character with it.
  bool nulAsSpace = false;
};

// The default alphabet and the whole extension table, as 23.038 has them.
inline constexpr Repertoire kStandardRepertoire{};

// ---- text to septets -------------------------------------------------------

// Writes the septet values of `unit` to septets[0..]: one for a character of
// the default alphabet, the escape and a code for one of the extension
// table. Returns how many (1 or 2), or 0 when `repertoire` does not carry
// the unit.
std::size_t EncodeUnit(char16_t unit, std::uint8_t (&septets)[2], Repertoire repertoire = kStandardRepertoire);

// The septets `unit` takes: 1 or 2, 0 when it is not carried.
std::size_t SeptetCount(char16_t unit, Repertoire repertoire = kStandardRepertoire);

// True when `repertoire` carries every unit of `text`; an empty text is.
bool IsEncodable(std::u16string_view text, Repertoire repertoire = kStandardRepertoire);

// The character a receiver decodes for `unit` once it is sent: a space for
// U+0000 where the repertoire sends it so, else the unit itself.
char16_t SentUnit(char16_t unit, Repertoire repertoire = kStandardRepertoire);

// The septet values of a text; std::nullopt when a unit is not carried.
std::optional<std::vector<std::uint8_t>> TextToSeptets(std::u16string_view text,
                                                       Repertoire repertoire = kStandardRepertoire);

// ---- septets to text -------------------------------------------------------

// The character of extension code `code` (the septet after an escape), or
// std::nullopt when `repertoire` carries none for it.
std::optional<char16_t> ExtensionUnit(std::uint8_t code, Repertoire repertoire = kStandardRepertoire);

// The text of a sequence of septet values, read as a receiver reads them with
// the standard repertoire (see the contract for escapes).
std::u16string SeptetsToText(std::span<const std::uint8_t> septets);

// ---- packing (23.038 6.1.2.1) ----------------------------------------------

// Septets are packed into octets from bit 0 of each octet up. `fillBits`
// (0..6) zero bits come before the first septet: the fill that aligns a 7-bit
// body to a septet boundary after a user data header.

// The septets a user data header of `headerOctets` octets (its length octet
// included) takes in a 7-bit body, its fill bits included.
constexpr std::size_t HeaderSeptets(std::size_t headerOctets) { return (8 * headerOctets + 6) / 7; }

// The fill bits after such a header: 0..6.
constexpr unsigned FillBits(std::size_t headerOctets) {
  return static_cast<unsigned>(7 * HeaderSeptets(headerOctets) - 8 * headerOctets);
}

// The octets for `septets` after `fillBits` fill bits: (fillBits + 7n + 7) / 8
// of them, fill and trailing bits zero. Only the low 7 bits of each value
// count. REQUIRES: fillBits <= 6.
std::vector<std::uint8_t> PackSeptets(std::span<const std::uint8_t> septets, unsigned fillBits = 0);

// The first `count` septet values after `fillBits` fill bits of `packed`;
// std::nullopt when they do not all fit in `packed` or fillBits > 6.
std::optional<std::vector<std::uint8_t>> UnpackSeptets(std::span<const std::uint8_t> packed, std::size_t count,
                                                       unsigned fillBits = 0);

// The septet whose lowest bit is bit `bit` of `packed` (counted from bit 0 of
// the first octet up). Bits past the last octet read as zero; std::nullopt
// when the septet begins past the end. For a decoder that may read beyond
// the septets it was told of, as after an escape that ends them.
std::optional<std::uint8_t> SeptetAtBit(std::span<const std::uint8_t> packed, std::size_t bit);

}  // namespace gsm7
