// The printf dialect of FormatString.h, written once for both unit types.
//
// The engine writes into a Sink, which stores what fits into a fixed buffer
// and counts the whole length. The complete forms format into a stack buffer
// first and, only when the text is longer, a second time straight into the
// result sized exactly: the result is allocated once.
#include "core/FormatString.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "platform/strings.h"

namespace {

constexpr int kMaxWidth = 65536;
constexpr int kMaxFloatPrecision = 400;
constexpr std::size_t kStackUnits = 512;

// Stores units into a buffer of nCapacity units and counts them all; a zero
// unit ends the text (nothing after it is stored or counted).
template <class Unit>
class Sink {
 public:
  Sink(Unit* pBuffer, std::size_t nCapacity) : m_pBuffer(pBuffer), m_nCapacity(nCapacity) {}

  void Put(Unit unit) {
    if (m_bEnded) return;
    if (unit == 0) {
      m_bEnded = true;
      return;
    }
    if (m_nLength < m_nCapacity) m_pBuffer[m_nLength] = unit;
    ++m_nLength;
  }
  void Repeat(Unit unit, int nCount) {
    for (int i = 0; i < nCount; ++i) Put(unit);
  }
  void PutAscii(const char* psz, int nCount) {
    for (int i = 0; i < nCount; ++i) Put(static_cast<Unit>(static_cast<unsigned char>(psz[i])));
  }
  std::size_t Length() const { return m_nLength; }

 private:
  Unit* m_pBuffer;
  std::size_t m_nCapacity;
  std::size_t m_nLength = 0;
  bool m_bEnded = false;
};

enum class LengthMod { kNone, kChar, kShort, kLong, kLongLong, kPointerSized, kWide, kLongDouble };

struct Spec {
  bool bLeft = false;
  bool bPlus = false;
  bool bSpace = false;
  bool bAlt = false;
  bool bZero = false;
  int nWidth = 0;
  int nPrecision = -1;  // -1: none
  LengthMod mod = LengthMod::kNone;
};

int ClampWidth(long long n) { return n > kMaxWidth ? kMaxWidth : static_cast<int>(n); }

// ---- UTF-16 text into a narrow (UTF-8) result ----

// The code point starting at psz (not at its terminating zero); sets the
// number of units it takes. An unpaired surrogate is U+FFFD.
std::uint32_t NextCodePoint(const WCHAR* psz, int& nUnits) {
  std::size_t consumed = 0;
  char32_t cp = platform::DecodeUtf16At(psz, 2, &consumed);
  nUnits = static_cast<int>(consumed);
  return cp;
}

int Utf8Length(std::uint32_t cp) { return static_cast<int>(platform::Utf8Length(cp)); }

void PutUtf8(Sink<char>& out, std::uint32_t cp) {
  char bytes[platform::kMaxUtf8Bytes];
  std::size_t n = platform::EncodeUtf8(cp, bytes);
  for (std::size_t i = 0; i < n; ++i) out.Put(bytes[i]);
}

// ---- padding around a piece of known length ----

template <class Unit>
void PadBefore(Sink<Unit>& out, const Spec& spec, int nLength) {
  if (!spec.bLeft && spec.nWidth > nLength) out.Repeat(static_cast<Unit>(' '), spec.nWidth - nLength);
}

template <class Unit>
void PadAfter(Sink<Unit>& out, const Spec& spec, int nLength) {
  if (spec.bLeft && spec.nWidth > nLength) out.Repeat(static_cast<Unit>(' '), spec.nWidth - nLength);
}

// ---- strings ----

template <class Unit, class Src>
void PutSameWidth(Sink<Unit>& out, const Spec& spec, const Src* psz) {
  int nLength = 0;
  while (psz[nLength] != 0 && (spec.nPrecision < 0 || nLength < spec.nPrecision)) ++nLength;
  PadBefore(out, spec, nLength);
  for (int i = 0; i < nLength; ++i) {
    out.Put(static_cast<Unit>(static_cast<std::make_unsigned_t<Src>>(psz[i])));
  }
  PadAfter(out, spec, nLength);
}

void PutWideAsUtf8(Sink<char>& out, const Spec& spec, const WCHAR* psz) {
  // Whole characters only, as many as the precision (in bytes) allows.
  int nBytes = 0;
  int nUnits = 0;
  for (int i = 0; psz[i] != 0;) {
    int nTake = 0;
    int nLen = Utf8Length(NextCodePoint(psz + i, nTake));
    if (spec.nPrecision >= 0 && nBytes + nLen > spec.nPrecision) break;
    nBytes += nLen;
    i += nTake;
    nUnits = i;
  }
  PadBefore(out, spec, nBytes);
  for (int i = 0; i < nUnits;) {
    int nTake = 0;
    PutUtf8(out, NextCodePoint(psz + i, nTake));
    i += nTake;
  }
  PadAfter(out, spec, nBytes);
}

template <class Unit>
void PutNarrowString(Sink<Unit>& out, const Spec& spec, const char* psz) {
  PutSameWidth(out, spec, psz);
}

template <class Unit>
void PutWideString(Sink<Unit>& out, const Spec& spec, const WCHAR* psz) {
  if constexpr (sizeof(Unit) == 1) {
    PutWideAsUtf8(out, spec, psz);
  } else {
    PutSameWidth(out, spec, psz);
  }
}

template <class Unit>
void PutWideChar(Sink<Unit>& out, const Spec& spec, WCHAR wch) {
  if constexpr (sizeof(Unit) == 1) {
    const WCHAR text[2] = {wch, 0};
    int nTake = 0;
    std::uint32_t cp = wch == 0 ? 0 : NextCodePoint(text, nTake);
    int nLength = cp == 0 ? 1 : Utf8Length(cp);
    PadBefore(out, spec, nLength);
    if (cp == 0) {
      out.Put(0);
    } else {
      PutUtf8(out, cp);
    }
    PadAfter(out, spec, nLength);
  } else {
    PadBefore(out, spec, 1);
    out.Put(wch);
    PadAfter(out, spec, 1);
  }
}

template <class Unit>
void PutNarrowChar(Sink<Unit>& out, const Spec& spec, char ch) {
  PadBefore(out, spec, 1);
  out.Put(static_cast<Unit>(static_cast<unsigned char>(ch)));
  PadAfter(out, spec, 1);
}

// ---- integers ----

template <class Unit>
void PutInteger(Sink<Unit>& out, const Spec& spec, std::uint64_t nMagnitude, bool bNegative, bool bSigned, int nBase,
                bool bUpper) {
  char digits[24];
  int nDigits = 0;
  const char* pszDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::uint64_t n = nMagnitude; n != 0; n /= nBase) digits[nDigits++] = pszDigits[n % nBase];
  if (nDigits == 0 && spec.nPrecision != 0) digits[nDigits++] = '0';

  char prefix[2];
  int nPrefix = 0;
  if (bNegative) {
    prefix[nPrefix++] = '-';
  } else if (bSigned && spec.bPlus) {
    prefix[nPrefix++] = '+';
  } else if (bSigned && spec.bSpace) {
    prefix[nPrefix++] = ' ';
  }
  if (spec.bAlt && nBase == 16 && nMagnitude != 0) {
    prefix[nPrefix++] = '0';
    prefix[nPrefix++] = bUpper ? 'X' : 'x';
  }

  int nZeros = spec.nPrecision > nDigits ? spec.nPrecision - nDigits : 0;
  if (spec.bAlt && nBase == 8 && nZeros == 0 && (nDigits == 0 || digits[nDigits - 1] != '0')) nZeros = 1;
  int nLength = nPrefix + nZeros + nDigits;
  if (spec.bZero && !spec.bLeft && spec.nPrecision < 0 && spec.nWidth > nLength) {
    nZeros += spec.nWidth - nLength;
    nLength = spec.nWidth;
  }
  PadBefore(out, spec, nLength);
  out.PutAscii(prefix, nPrefix);
  out.Repeat(static_cast<Unit>('0'), nZeros);
  for (int i = nDigits - 1; i >= 0; --i) out.Put(static_cast<Unit>(digits[i]));
  PadAfter(out, spec, nLength);
}

// ---- floating point ----

template <class Unit>
void PutFloat(Sink<Unit>& out, const Spec& spec, double dValue, char chConversion) {
  char format[16];
  int n = 0;
  format[n++] = '%';
  if (spec.bPlus) format[n++] = '+';
  if (spec.bSpace) format[n++] = ' ';
  if (spec.bAlt) format[n++] = '#';
  format[n++] = '.';
  format[n++] = '*';
  format[n++] = chConversion;
  format[n] = '\0';
  int nPrecision = spec.nPrecision < 0 ? (chConversion == 'a' || chConversion == 'A' ? -1 : 6) : spec.nPrecision;
  if (nPrecision > kMaxFloatPrecision) nPrecision = kMaxFloatPrecision;

  char text[800];
  int nLength = std::snprintf(text, sizeof text, format, nPrecision, dValue);
  if (nLength < 0) nLength = 0;
  if (nLength >= static_cast<int>(sizeof text)) nLength = sizeof text - 1;

  if (spec.bZero && !spec.bLeft && std::isfinite(dValue) && spec.nWidth > nLength) {
    int nSign = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    if ((text[nSign] == '0') && (text[nSign + 1] == 'x' || text[nSign + 1] == 'X')) nSign += 2;
    out.PutAscii(text, nSign);
    out.Repeat(static_cast<Unit>('0'), spec.nWidth - nLength);
    out.PutAscii(text + nSign, nLength - nSign);
    return;
  }
  PadBefore(out, spec, nLength);
  out.PutAscii(text, nLength);
  PadAfter(out, spec, nLength);
}

// ---- the engine ----

template <class Unit>
void CopyLiteral(Sink<Unit>& out, const Unit* pFrom, const Unit* pTo) {
  for (; pFrom != pTo; ++pFrom) out.Put(*pFrom);
}

// A decimal number of the format from p on; p ends after its digits. Stops
// growing once past kMaxWidth (the caller clamps it).
template <class Unit>
long long ReadDecimal(const Unit*& p) {
  long long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n > kMaxWidth ? n : n * 10 + (*p - '0');
  return n;
}

// The flags, the width and the precision of a conversion, from p on (just
// after its '%'); p ends after them. A '*' takes its int from the arguments.
template <class Unit>
void ReadFlagsWidthPrecision(const Unit*& p, Spec& spec, va_list* pArgs) {
  for (;; ++p) {
    if (*p == '-') spec.bLeft = true;
    else if (*p == '+') spec.bPlus = true;
    else if (*p == ' ') spec.bSpace = true;
    else if (*p == '#') spec.bAlt = true;
    else if (*p == '0') spec.bZero = true;
    else break;
  }
  if (*p == '*') {
    long long n = va_arg(*pArgs, int);
    if (n < 0) {
      spec.bLeft = true;
      n = -n;
    }
    spec.nWidth = ClampWidth(n);
    ++p;
  } else {
    spec.nWidth = ClampWidth(ReadDecimal(p));
  }
  if (*p != '.') return;
  ++p;
  if (*p == '*') {
    int n = va_arg(*pArgs, int);
    spec.nPrecision = n < 0 ? -1 : ClampWidth(n);
    ++p;
  } else {
    spec.nPrecision = ClampWidth(ReadDecimal(p));
  }
}

// The length modifier at p, or kNone; p ends after it.
template <class Unit>
LengthMod ReadLengthMod(const Unit*& p) {
  switch (*p) {
    case 'h':
      ++p;
      if (*p != 'h') return LengthMod::kShort;
      ++p;
      return LengthMod::kChar;
    case 'l':
      ++p;
      if (*p != 'l') return LengthMod::kLong;
      ++p;
      return LengthMod::kLongLong;
    case 'w': ++p; return LengthMod::kWide;
    case 'L': ++p; return LengthMod::kLongDouble;
    case 'I':
      ++p;
      if (p[0] == '6' && p[1] == '4') {
        p += 2;
        return LengthMod::kLongLong;
      }
      if (p[0] == '3' && p[1] == '2') {
        p += 2;
        return LengthMod::kLong;
      }
      return LengthMod::kPointerSized;
    default: return LengthMod::kNone;
  }
}

// The argument of a signed (d, i) or unsigned (u, o, x, X) conversion.
std::int64_t SignedArgument(LengthMod mod, va_list* pArgs) {
  switch (mod) {
    case LengthMod::kChar: return static_cast<signed char>(va_arg(*pArgs, int));
    case LengthMod::kShort: return static_cast<short>(va_arg(*pArgs, int));
    case LengthMod::kLongLong: return va_arg(*pArgs, long long);
    case LengthMod::kPointerSized: return va_arg(*pArgs, std::intptr_t);
    default: return va_arg(*pArgs, int);
  }
}

std::uint64_t UnsignedArgument(LengthMod mod, va_list* pArgs) {
  switch (mod) {
    case LengthMod::kChar: return static_cast<unsigned char>(va_arg(*pArgs, unsigned));
    case LengthMod::kShort: return static_cast<unsigned short>(va_arg(*pArgs, unsigned));
    case LengthMod::kLongLong: return va_arg(*pArgs, unsigned long long);
    case LengthMod::kPointerSized: return va_arg(*pArgs, std::uintptr_t);
    default: return va_arg(*pArgs, unsigned);
  }
}

// A string or character conversion: whether its argument is UTF-16 text.
template <class Unit>
bool TakesWideArgument(const Spec& spec, Unit conversion) {
  constexpr bool kWideFormat = sizeof(Unit) == 2;
  if (spec.mod == LengthMod::kShort || spec.mod == LengthMod::kChar) return false;
  if (spec.mod == LengthMod::kLong || spec.mod == LengthMod::kWide) return true;
  return kWideFormat != (conversion == 'S' || conversion == 'C');
}

// Writes one conversion with its argument; false, taking no argument, for a
// conversion the dialect does not know.
template <class Unit>
bool Convert(Sink<Unit>& out, const Spec& spec, Unit conversion, va_list* pArgs) {
  switch (conversion) {
    case 's':
    case 'S': {
      const void* pArg = va_arg(*pArgs, const void*);
      if (pArg == nullptr) {
        PutNarrowString(out, spec, "(null)");
      } else if (TakesWideArgument(spec, conversion)) {
        PutWideString(out, spec, static_cast<const WCHAR*>(pArg));
      } else {
        PutNarrowString(out, spec, static_cast<const char*>(pArg));
      }
      return true;
    }
    case 'c':
    case 'C': {
      int nArg = va_arg(*pArgs, int);
      if (TakesWideArgument(spec, conversion)) {
        PutWideChar(out, spec, static_cast<WCHAR>(nArg));
      } else {
        PutNarrowChar(out, spec, static_cast<char>(nArg));
      }
      return true;
    }
    case 'd':
    case 'i': {
      std::int64_t n = SignedArgument(spec.mod, pArgs);
      std::uint64_t nMagnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      PutInteger(out, spec, nMagnitude, n < 0, true, 10, false);
      return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      std::uint64_t n = UnsignedArgument(spec.mod, pArgs);
      int nBase = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
      PutInteger(out, spec, n, false, false, nBase, conversion == 'X');
      return true;
    }
    case 'p': {
      auto n = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(va_arg(*pArgs, void*)));
      Spec hex = spec;
      hex.nPrecision = 8;
      hex.bAlt = false;
      PutInteger(out, hex, n, false, false, 16, true);
      return true;
    }
    case 'n': (void)va_arg(*pArgs, void*); return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      double d = spec.mod == LengthMod::kLongDouble ? static_cast<double>(va_arg(*pArgs, long double))
                                                    : va_arg(*pArgs, double);
      PutFloat(out, spec, d, static_cast<char>(conversion));
      return true;
    }
    default: return false;
  }
}

// Literal text is copied; each conversion is read (flags, width, precision,
// length modifier) and written with its argument. A format that ends inside
// a conversion, and an unknown conversion, are copied as they stand.
template <class Unit>
void FormatEngine(Sink<Unit>& out, const Unit* pszFormat, va_list* pArgs) {
  const Unit* p = pszFormat;
  while (*p != 0) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    const Unit* pStart = p++;
    if (*p == '%') {
      out.Put(*p++);
      continue;
    }
    Spec spec;
    ReadFlagsWidthPrecision(p, spec, pArgs);
    spec.mod = ReadLengthMod(p);
    Unit conversion = *p;
    if (conversion == 0) {  // the format ends inside a conversion
      CopyLiteral(out, pStart, p);
      return;
    }
    ++p;
    if (!Convert(out, spec, conversion, pArgs)) CopyLiteral(out, pStart, p);
  }
}

// Formats into pBuffer (nCapacity units, no terminator written); returns the
// whole length of the text.
template <class Unit>
std::size_t FormatInto(Unit* pBuffer, std::size_t nCapacity, const Unit* pszFormat, va_list args) {
  Sink<Unit> out(pBuffer, nCapacity);
  if (pszFormat == nullptr) return 0;
  va_list ap;
  va_copy(ap, args);
  FormatEngine(out, pszFormat, &ap);
  va_end(ap);
  return out.Length();
}

template <class Str>
void FormatComplete(Str& strResult, const typename Str::value_type* pszFormat, va_list args) {
  using Unit = typename Str::value_type;
  Unit stack[kStackUnits];
  std::size_t nLength = FormatInto(stack, kStackUnits, pszFormat, args);
  if (nLength <= kStackUnits) {
    strResult.assign(stack, nLength);
    return;
  }
  // A fresh string, so that an argument that is the result itself stays
  // intact while it is read a second time.
  Str strFormatted(nLength, Unit{0});
  FormatInto(strFormatted.data(), nLength, pszFormat, args);
  strResult = std::move(strFormatted);
}

template <class Unit>
int FormatBounded(Unit* pBuffer, int nCapacity, const Unit* pszFormat, va_list args) {
  if (pBuffer == nullptr || nCapacity < 1) return 0;
  auto nRoom = static_cast<std::size_t>(nCapacity - 1);
  std::size_t nLength = FormatInto(pBuffer, nRoom, pszFormat, args);
  std::size_t nWritten = nLength < nRoom ? nLength : nRoom;
  pBuffer[nWritten] = 0;
  return static_cast<int>(nWritten);
}

}  // namespace

std::u16string FormatString(const WCHAR* pszFormat, ...) {
  std::u16string strResult;
  va_list args;
  va_start(args, pszFormat);
  FormatComplete(strResult, pszFormat, args);
  va_end(args);
  return strResult;
}

std::string FormatStringA(const char* pszFormat, ...) {
  std::string strResult;
  va_list args;
  va_start(args, pszFormat);
  FormatComplete(strResult, pszFormat, args);
  va_end(args);
  return strResult;
}

void FormatStringV(std::u16string& strResult, const WCHAR* pszFormat, va_list args) {
  FormatComplete(strResult, pszFormat, args);
}

void FormatStringVA(std::string& strResult, const char* pszFormat, va_list args) {
  FormatComplete(strResult, pszFormat, args);
}

int FormatBoundedA(char* pBuffer, int nCapacity, const char* pszFormat, va_list args) {
  return FormatBounded(pBuffer, nCapacity, pszFormat, args);
}

int FormatBoundedW(WCHAR* pBuffer, int nCapacity, const WCHAR* pszFormat, va_list args) {
  return FormatBounded(pBuffer, nCapacity, pszFormat, args);
}
