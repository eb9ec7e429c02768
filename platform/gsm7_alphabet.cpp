#include "platform/gsm7_alphabet.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace gsm7 {

namespace {

constexpr std::uint8_t kSpace = 0x20;
constexpr std::uint8_t kFormFeedCode = 0x0A;

// One character of the standard repertoire with its septets; second is the
// extension code, or kNoSecond for a character of the default table.
struct EncodeEntry {
  char16_t unit;
  std::uint8_t first;
  std::uint8_t second;
};
constexpr std::uint8_t kNoSecond = 0xFF;

constexpr std::size_t kEncodeEntries = 127 + std::size(kExtensionTable);

// Every character of the standard repertoire, ordered by unit for a binary
// search.
constexpr std::array<EncodeEntry, kEncodeEntries> MakeEncodeTable() {
  std::array<EncodeEntry, kEncodeEntries> table{};
  std::size_t n = 0;
  for (std::uint8_t septet = 0; septet < 128; ++septet) {
    if (septet != kEscape) table[n++] = {kDefaultAlphabet[septet], septet, kNoSecond};
  }
  for (const ExtensionEntry& entry : kExtensionTable) table[n++] = {entry.unit, kEscape, entry.code};
  std::sort(table.begin(), table.end(), [](const EncodeEntry& a, const EncodeEntry& b) { return a.unit < b.unit; });
  return table;
}

constexpr std::array<EncodeEntry, kEncodeEntries> kEncodeTable = MakeEncodeTable();

constexpr bool UnitsAreUnique() {
  for (std::size_t i = 1; i < kEncodeTable.size(); ++i) {
    if (kEncodeTable[i - 1].unit == kEncodeTable[i].unit) return false;
  }
  return true;
}
static_assert(UnitsAreUnique(), "a character in two places of the tables");

}  // namespace

std::size_t EncodeUnit(char16_t unit, std::uint8_t (&septets)[2], Repertoire repertoire) {
  if (unit == u'\0' && repertoire.nulAsSpace) {
    septets[0] = kSpace;
    return 1;
  }
  const auto* it = std::lower_bound(kEncodeTable.begin(), kEncodeTable.end(), unit,
                                    [](const EncodeEntry& entry, char16_t u) { return entry.unit < u; });
  if (it == kEncodeTable.end() || it->unit != unit) return 0;
  if (it->second == kNoSecond) {
    septets[0] = it->first;
    return 1;
  }
  if (it->second == kFormFeedCode && !repertoire.formFeed) return 0;
  septets[0] = it->first;
  septets[1] = it->second;
  return 2;
}

std::size_t SeptetCount(char16_t unit, Repertoire repertoire) {
  std::uint8_t septets[2];
  return EncodeUnit(unit, septets, repertoire);
}

bool IsEncodable(std::u16string_view text, Repertoire repertoire) {
  return std::all_of(text.begin(), text.end(), [&](char16_t unit) { return SeptetCount(unit, repertoire) != 0; });
}

char16_t SentUnit(char16_t unit, Repertoire repertoire) { return unit == u'\0' && repertoire.nulAsSpace ? u' ' : unit; }

std::optional<std::vector<std::uint8_t>> TextToSeptets(std::u16string_view text, Repertoire repertoire) {
  std::vector<std::uint8_t> result;
  result.reserve(text.size());
  for (char16_t unit : text) {
    std::uint8_t septets[2];
    const std::size_t count = EncodeUnit(unit, septets, repertoire);
    if (count == 0) return std::nullopt;
    result.insert(result.end(), septets, septets + count);
  }
  return result;
}

std::optional<char16_t> ExtensionUnit(std::uint8_t code, Repertoire repertoire) {
  if (code == kFormFeedCode && !repertoire.formFeed) return std::nullopt;
  for (const ExtensionEntry& entry : kExtensionTable) {
    if (entry.code == code) return entry.unit;
  }
  return std::nullopt;
}

std::u16string SeptetsToText(std::span<const std::uint8_t> septets) {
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
    const char16_t fallback = code == kEscape ? u' ' : kDefaultAlphabet[code];
    text.push_back(ExtensionUnit(code).value_or(fallback));
  }
  return text;
}

std::vector<std::uint8_t> PackSeptets(std::span<const std::uint8_t> septets, unsigned fillBits) {
  std::vector<std::uint8_t> out((fillBits + 7 * septets.size() + 7) / 8, 0);
  std::size_t bit = fillBits;
  for (std::uint8_t septet : septets) {
    const unsigned value = septet & 0x7Fu;
    const std::size_t index = bit / 8;
    const unsigned shift = bit % 8;
    out[index] |= static_cast<std::uint8_t>(value << shift);
    if (shift > 1) out[index + 1] |= static_cast<std::uint8_t>(value >> (8 - shift));
    bit += 7;
  }
  return out;
}

std::optional<std::uint8_t> SeptetAtBit(std::span<const std::uint8_t> packed, std::size_t bit) {
  const std::size_t index = bit / 8;
  if (index >= packed.size()) return std::nullopt;
  const unsigned shift = bit % 8;
  unsigned value = packed[index] >> shift;
  if (shift > 1 && index + 1 < packed.size()) value |= static_cast<unsigned>(packed[index + 1]) << (8 - shift);
  return static_cast<std::uint8_t>(value & 0x7F);
}

std::optional<std::vector<std::uint8_t>> UnpackSeptets(std::span<const std::uint8_t> packed, std::size_t count,
                                                       unsigned fillBits) {
  if (fillBits > 6 || 8 * packed.size() < fillBits || count > (8 * packed.size() - fillBits) / 7) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> septets(count);
  std::size_t bit = fillBits;
  for (std::uint8_t& septet : septets) {
    septet = *SeptetAtBit(packed, bit);  // inside `packed`: checked above
    bit += 7;
  }
  return septets;
}

}  // namespace gsm7
