// Typed reading in little-endian and big-endian order.
#include "utils/DataInputStream.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "utils/ByteOrder.h"

namespace {

// Strings are fetched in steps of this many bytes (even, so a step never
// splits a UTF-16 unit): a count that is a lie costs at most one step
// beyond the bytes that really came.
constexpr std::uint64_t kStringStep = 64 * 1024;

}  // namespace

DataInputStream::DataInputStream(IInputStream& in) : DataInputStream(in, false) {}

DataInputStream::DataInputStream(IInputStream& in, bool bBigEndian) : m_pIn(&in), m_bBigEndian(bBigEndian) {}

int DataInputStream::Read(void* pBuffer, int nCount) { return m_pIn->Read(pBuffer, nCount); }
int DataInputStream::ReadByte() { return m_pIn->ReadByte(); }
int DataInputStream::Skip(int nCount) { return m_pIn->Skip(nCount); }
int DataInputStream::Available() { return m_pIn->Available(); }

void DataInputStream::ReadFully(void* pBuffer, int nCount) {
  int nDone = m_pIn->ReadAtMost(pBuffer, nCount);
  if (nDone < nCount) ThrowTruncated(nCount, nDone);
}

void DataInputStream::ThrowTruncated(std::int64_t nExpected, std::int64_t nActual) {
  throw IOException(ErrorLineMessage("DataInputStream::ReadFully", "read data truncated, expectedBytes=",
                                     std::to_string(nExpected), ", actualBytes=", std::to_string(nActual)),
                    static_cast<HRESULT>(ERROR_READ_FAULT));
}

template <class T>
void DataInputStream::ReadScalar(T& value) {
  using U = typename UintOfSize<sizeof(T)>::type;
  BYTE bytes[sizeof(T)];
  ReadFully(bytes, sizeof(T));
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    std::size_t k = m_bBigEndian ? i : sizeof(T) - 1 - i;  // most significant first
    bits = static_cast<U>((static_cast<std::uint64_t>(bits) << 8) | bytes[k]);
  }
  value = std::bit_cast<T>(bits);
}

template <class Str>
void DataInputStream::ReadBody(Str& str, std::uint64_t nBytes) {
  using Unit = typename Str::value_type;
  bool bSwap = sizeof(Unit) > 1 && (m_bBigEndian != (std::endian::native == std::endian::big));
  const std::uint64_t nBase = str.size() * sizeof(Unit);
  std::uint64_t nDone = 0;
  bool bShort = false;
  while (nDone < nBytes && !bShort) {
    auto nStep = static_cast<int>(std::min(nBytes - nDone, kStringStep));
    str.resize(static_cast<std::size_t>((nBase + nDone + nStep) / sizeof(Unit)));
    int n = m_pIn->ReadAtMost(reinterpret_cast<BYTE*>(str.data()) + nBase + nDone, nStep);
    nDone += static_cast<std::uint64_t>(n);
    if (n < nStep) {
      bShort = true;
      str.resize(static_cast<std::size_t>((nBase + nDone) / sizeof(Unit)));
    }
  }
  if (bSwap) {
    for (auto it = str.begin() + static_cast<std::ptrdiff_t>(nBase / sizeof(Unit)); it != str.end(); ++it) {
      *it = static_cast<Unit>(((*it & 0xFF) << 8) | ((*it >> 8) & 0xFF));
    }
  }
  if (bShort) ThrowTruncated(static_cast<std::int64_t>(nBytes), static_cast<std::int64_t>(nDone));
}

void DataInputStream::Read(bool& bValue) {
  std::uint8_t n = 0;
  ReadScalar(n);
  bValue = n != 0;
}

void DataInputStream::Read(std::int64_t& nValue) { ReadScalar(nValue); }
void DataInputStream::Read(std::uint64_t& nValue) { ReadScalar(nValue); }
void DataInputStream::Read(float& fValue) { ReadScalar(fValue); }
void DataInputStream::Read(double& dValue) { ReadScalar(dValue); }
void DataInputStream::Read(char& chValue) { ReadScalar(chValue); }
void DataInputStream::Read(std::int16_t& nValue) { ReadScalar(nValue); }
void DataInputStream::Read(std::int32_t& nValue) { ReadScalar(nValue); }
void DataInputStream::Read(WCHAR& wchValue) { ReadScalar(wchValue); }
void DataInputStream::Read(std::uint8_t& nValue) { ReadScalar(nValue); }
void DataInputStream::Read(std::uint16_t& nValue) { ReadScalar(nValue); }
void DataInputStream::Read(std::uint32_t& nValue) { ReadScalar(nValue); }

void DataInputStream::Read(std::u16string& strValue) {
  std::uint32_t nCount = 0;
  ReadScalar(nCount);
  strValue.clear();
  ReadBody(strValue, static_cast<std::uint64_t>(nCount) * sizeof(WCHAR));
}

void DataInputStream::Read(std::string& strValue) {
  std::uint32_t nCount = 0;
  ReadScalar(nCount);
  strValue.clear();
  ReadBody(strValue, nCount);
}

void DataInputStream::ReadAppend(std::vector<std::uint8_t>& bytes, std::uint64_t nCount) { ReadBody(bytes, nCount); }

// ---- ByteOrderReversedDataInputStream ----

ByteOrderReversedDataInputStream::ByteOrderReversedDataInputStream(IInputStream& in) : DataInputStream(in, true) {}

void ByteOrderReversedDataInputStream::ThrowTruncated(std::int64_t, std::int64_t) {
  throw IOException(u"read data truncated", static_cast<HRESULT>(ERROR_READ_FAULT));
}
