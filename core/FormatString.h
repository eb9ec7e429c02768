// printf-style formatting in the phone's dialect, for wide (UTF-16) and
// narrow formats alike:
//
// - In a wide format %s and %c take a UTF-16 string (const WCHAR*) and a
//   16-bit unit; %S and %C a narrow string (const char*) and an 8-bit
//   character. In a narrow format the reverse. The prefix h always means
//   narrow, l and w always wide (%hs, %ls, %ws, %hc, %lc, %wc). A character
//   argument arrives promoted to int.
// - Narrow text in a wide result is widened byte by byte; wide text in a
//   narrow result becomes UTF-8 (an unpaired surrogate becomes EF BF BD).
// - %d %i %u %o %x %X and %ld are 32-bit; ll and I64 mark a 64-bit argument,
//   h a short, hh a char, I32 32-bit.
// - %p takes a pointer (or handle) and prints its low 32 bits as exactly 8
//   upper-case hexadecimal digits, no prefix.
// - A null string prints "(null)". %n consumes its pointer and writes
//   nothing. %% is a percent sign.
// - Flags - + space # 0, width and precision, both also as *. Width and
//   precision above 65536 count as 65536; a floating-point precision above
//   400 counts as 400.
// - %e %E %f %F %g %G %a %A format one double as the C library does (with
//   L, a long double argument is read and formatted as a double).
// - A conversion the dialect does not know is copied to the output as it
//   stands and consumes no argument.
// - A zero character produced by the format (%c with 0) ends the text.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win_types.h"

// The whole formatted text, never cut.
std::u16string FormatString(const WCHAR* pszFormat, ...);
std::string FormatStringA(const char* pszFormat, ...);

// The same with a started argument list; they replace strResult's content.
void FormatStringV(std::u16string& strResult, const WCHAR* pszFormat, va_list args);
void FormatStringVA(std::string& strResult, const char* pszFormat, va_list args);

// Bounded forms for fixed buffers (the trace log): write at most nCapacity - 1
// units of the formatted text and a terminating zero into pBuffer, cutting
// the text where the buffer ends. Return the number of units written before
// the zero. They allocate no memory. With nCapacity below 1 (or a null
// buffer) nothing is written and 0 is returned.
int FormatBoundedA(char* pBuffer, int nCapacity, const char* pszFormat, va_list args);
int FormatBoundedW(WCHAR* pBuffer, int nCapacity, const WCHAR* pszFormat, va_list args);
