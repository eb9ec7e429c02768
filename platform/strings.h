// Conversions between UTF-16 text and 8-bit text in the phone's calling
// convention. The device knows one 8-bit encoding, UTF-8: CP_UTF8 and CP_ACP
// (the "ANSI" code page, taken to be UTF-8 here) are accepted, every other
// code page fails with ERROR_INVALID_PARAMETER.
//
// Invalid input never fails the call (unless the caller asks for it with the
// *_ERR_INVALID_CHARS flag): each ill-formed piece becomes the replacement
// character, U+FFFD in UTF-16 and EF BF BD in UTF-8. An unpaired surrogate is
// one piece; in UTF-8 each maximal ill-formed subsequence is one piece
// (overlong forms, encoded surrogates, values above U+10FFFF, stray
// continuation bytes, truncated sequences).
#pragma once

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

}  // namespace platform
