// Conversions between UTF-16 text and 8-bit text in the phone's calling
// convention, and the text primitives every layer above uses: one UTF-16
// decoding step, one UTF-8 encoder, one ASCII case rule. The device knows one
// 8-bit encoding, UTF-8: CP_UTF8 and CP_ACP (the "ANSI" code page, taken to be
// UTF-8 here) are accepted, every other code page fails with
// ERROR_INVALID_PARAMETER.
//
// Invalid input never fails the call (unless the caller asks for it with the
// *_ERR_INVALID_CHARS flag): each ill-formed piece becomes the replacement
// character, U+FFFD in UTF-16 and EF BF BD in UTF-8. An unpaired surrogate is
// one piece; in UTF-8 each maximal ill-formed subsequence is one piece
// (overlong forms, encoded surrogates, values above U+10FFFF, stray
// continuation bytes, truncated sequences).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// With this flag, ill-formed input fails the call with
// ERROR_NO_UNICODE_TRANSLATION instead of being replaced.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// Converts `cchSrc` UTF-16 units of `src` (-1: up to and including its
// terminating zero) to UTF-8 in `dst` of `cbDst` bytes. Returns the number of
// bytes written, or with cbDst 0 the number of bytes needed (dst may then be
// null); the count includes the terminator exactly when cchSrc is -1.
// Fails (returns 0) with ERROR_INVALID_PARAMETER for a null src, cchSrc 0 or
// below -1, a null dst with cbDst > 0, or another code page; with
// ERROR_INSUFFICIENT_BUFFER when dst is too small (its contents are then
// unspecified). `defChar` is ignored (UTF-8 represents every character);
// `usedDef`, when given, is set to TRUE when a replacement was made.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst, LPCSTR defChar,
                        BOOL* usedDef);

// Converts `cbSrc` bytes of UTF-8 in `src` (-1: up to and including its
// terminating zero) to UTF-16 in `dst` of `cchDst` units, with the same rules
// for sizes, counts and failures as WideCharToMultiByte.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst);

namespace platform {

// The same conversions for the platform's own use, on whole strings, with
// ill-formed pieces replaced as above.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// ---- one code point at a time ----------------------------------------------

// What each ill-formed piece of text becomes.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// The most bytes one code point takes in UTF-8.
constexpr std::size_t kMaxUtf8Bytes = 4;

// Decodes the code point that starts at p[0] and sets *consumed to the units
// it takes: 2 for a surrogate pair, else 1. An unpaired surrogate is one unit
// that decodes to U+FFFD. REQUIRES: n >= 1 units readable at p. p[1] is read
// only when n >= 2 and p[0] is a high surrogate, so zero-terminated text may
// pass n = 2 at every unit before its terminator (a terminator is never a low
// surrogate).
char32_t DecodeUtf16At(const char16_t* p, std::size_t n, std::size_t* consumed);

// True when the text has no unpaired surrogate.
bool IsWellFormedUtf16(std::u16string_view text);

// Writes the UTF-8 form of a code point to out and returns its length (1 to
// kMaxUtf8Bytes). A surrogate or a value above U+10FFFF, which no decoder
// here yields, is written as U+FFFD.
std::size_t EncodeUtf8(char32_t cp, char (&out)[kMaxUtf8Bytes]);

// The length EncodeUtf8 gives the code point, without writing it.
std::size_t Utf8Length(char32_t cp);

// ---- ASCII case ------------------------------------------------------------

// The one case rule of the platform's names (window classes and titles,
// registered messages, registry keys and values): the ASCII letters A-Z are
// lowered, every other unit stays as it is.
constexpr char16_t FoldAsciiCase(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}
constexpr char FoldAsciiCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::u16string FoldAsciiCase(std::u16string_view text);
std::string FoldAsciiCase(std::string_view text);

// Whether two texts are the same once folded.
bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform
