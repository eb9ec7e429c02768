// UTF-16 <-> UTF-8 conversion with replacement of ill-formed input, and the
// code-point and case primitives (see strings.h).
#include "platform/strings.h"

#include <climits>
#include <cstring>

#include "platform/errors.h"

namespace {

using platform::kReplacementCharacter;

constexpr bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes the code point at text[*pos], advancing *pos past it; an unpaired
// surrogate is one ill-formed unit.
char32_t NextUtf16(std::u16string_view text, std::size_t* pos, bool* bad) {
  std::size_t consumed = 0;
  char32_t cp = platform::DecodeUtf16At(text.data() + *pos, text.size() - *pos, &consumed);
  if (consumed == 1 && IsSurrogate(text[*pos])) *bad = true;
  *pos += consumed;
  return cp;
}

// Decodes the code point at text[*pos], advancing *pos past it. An ill-formed
// sequence yields one replacement for its maximal valid prefix (at least one
// byte), so decoding always moves on.
char32_t NextUtf8(std::string_view text, std::size_t* pos, bool* bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte((*pos)++);
  if (lead < 0x80) return lead;
  int extra;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = true;
    return kReplacementCharacter;
  }
  for (int i = 0; i < extra; ++i) {
    if (*pos >= text.size()) {
      *bad = true;
      return kReplacementCharacter;
    }
    unsigned char next = byte(*pos);
    unsigned char min = i == 0 ? lo : 0x80, max = i == 0 ? hi : 0xBF;
    if (next < min || next > max) {
      *bad = true;
      return kReplacementCharacter;
    }
    value = (value << 6) | (next & 0x3F);
    ++*pos;
  }
  return value;
}

void AppendUtf8(std::string* out, char32_t cp) {
  char bytes[platform::kMaxUtf8Bytes];
  out->append(bytes, platform::EncodeUtf8(cp, bytes));
}

void AppendUtf16(std::u16string* out, char32_t cp) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::string ConvertToUtf8(std::u16string_view text, bool* bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) AppendUtf8(&out, NextUtf16(text, &pos, bad));
  return out;
}

std::u16string ConvertToUtf16(std::string_view text, bool* bad) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) AppendUtf16(&out, NextUtf8(text, &pos, bad));
  return out;
}

bool KnownCodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

// Shared tail of both calls: copies or sizes the result by the Win32 rules.
template <class Char>
int Deliver(const std::basic_string<Char>& result, bool bad, bool failOnBad, Char* dst, int dstSize) {
  if (bad && failOnBad) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (result.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  int needed = static_cast<int>(result.size());
  if (dstSize == 0) return needed;
  if (needed > dstSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, result.data(), result.size() * sizeof(Char));
  return needed;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst, LPCSTR,
                        BOOL* usedDef) {
  if (!KnownCodePage(codePage) || !src || cchSrc == 0 || cchSrc < -1 || cbDst < 0 || (!dst && cbDst > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted too, so the counts include it.
  std::u16string_view text = cchSrc == -1 ? std::u16string_view(src, std::char_traits<char16_t>::length(src) + 1)
                                          : std::u16string_view(src, static_cast<std::size_t>(cchSrc));
  bool bad = false;
  std::string result = ConvertToUtf8(text, &bad);
  if (usedDef) *usedDef = bad ? TRUE : FALSE;
  return Deliver(result, bad, (flags & WC_ERR_INVALID_CHARS) != 0, dst, cbDst);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst) {
  if (!KnownCodePage(codePage) || !src || cbSrc == 0 || cbSrc < -1 || cchDst < 0 || (!dst && cchDst > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string_view text = cbSrc == -1 ? std::string_view(src, std::strlen(src) + 1)
                                      : std::string_view(src, static_cast<std::size_t>(cbSrc));
  bool bad = false;
  std::u16string result = ConvertToUtf16(text, &bad);
  return Deliver(result, bad, (flags & MB_ERR_INVALID_CHARS) != 0, dst, cchDst);
}

namespace platform {

char32_t DecodeUtf16At(const char16_t* p, std::size_t n, std::size_t* consumed) {
  char32_t unit = p[0];
  *consumed = 1;
  if (!IsSurrogate(unit)) return unit;
  if (IsHighSurrogate(unit) && n >= 2 && IsLowSurrogate(p[1])) {
    *consumed = 2;
    return 0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00);
  }
  return kReplacementCharacter;
}

bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t consumed = 0;
    DecodeUtf16At(text.data() + pos, text.size() - pos, &consumed);
    if (consumed == 1 && IsSurrogate(text[pos])) return false;
    pos += consumed;
  }
  return true;
}

std::size_t Utf8Length(char32_t cp) {
  if (IsSurrogate(cp) || cp > 0x10FFFF) cp = kReplacementCharacter;
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

std::size_t EncodeUtf8(char32_t cp, char (&out)[kMaxUtf8Bytes]) {
  if (IsSurrogate(cp) || cp > 0x10FFFF) cp = kReplacementCharacter;
  auto byte = [](char32_t value) { return static_cast<char>(static_cast<unsigned char>(value)); };
  if (cp < 0x80) {
    out[0] = byte(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = byte(0xC0 | (cp >> 6));
    out[1] = byte(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = byte(0xE0 | (cp >> 12));
    out[1] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[2] = byte(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (cp >> 18));
  out[1] = byte(0x80 | ((cp >> 12) & 0x3F));
  out[2] = byte(0x80 | ((cp >> 6) & 0x3F));
  out[3] = byte(0x80 | (cp & 0x3F));
  return 4;
}

std::u16string FoldAsciiCase(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& unit : folded) unit = FoldAsciiCase(unit);
  return folded;
}

std::string FoldAsciiCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = FoldAsciiCase(c);
  return folded;
}

bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  bool bad = false;
  return ConvertToUtf8(text, &bad);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  bool bad = false;
  return ConvertToUtf16(text, &bad);
}

}  // namespace platform
