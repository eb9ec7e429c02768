// Typed writing in little-endian and big-endian order.
#include "utils/DataOutputStream.h"

#include <bit>
#include <climits>
#include <string>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "utils/ByteOrder.h"

namespace {

[[noreturn]] void ThrowTooLong() { throw IOException(u"string too long", E_INVALIDARG); }

}  // namespace

DataOutputStream::DataOutputStream(IOutputStream& out) : DataOutputStream(out, false) {}

DataOutputStream::DataOutputStream(IOutputStream& out, bool bBigEndian) : m_pOut(&out), m_bBigEndian(bBigEndian) {}

int DataOutputStream::Write(const void* pBuffer, int nCount) { return m_pOut->Write(pBuffer, nCount); }
int DataOutputStream::WriteByte(BYTE byte) { return m_pOut->WriteByte(byte); }

void DataOutputStream::WriteFully(const void* pBuffer, int nCount) {
  int nDone = m_pOut->WriteAtMost(pBuffer, nCount);
  if (nDone < nCount) ThrowTruncated(nCount, nDone);
}

void DataOutputStream::ThrowTruncated(int nExpected, int nActual) {
  throw IOException(ErrorLineMessage("DataOutputStream::WriteFully",
                                     "write data truncated, expectedBytes=", static_cast<std::int32_t>(nExpected),
                                     ", actualWrittenBytes=", static_cast<std::int32_t>(nActual)),
                    static_cast<HRESULT>(ERROR_WRITE_FAULT));
}

template <class T>
void DataOutputStream::WriteScalar(T value) {
  using U = typename UintOfSize<sizeof(T)>::type;
  auto bits = std::bit_cast<U>(value);
  BYTE bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    std::size_t k = m_bBigEndian ? sizeof(T) - 1 - i : i;  // least significant byte goes to k
    bytes[k] = static_cast<BYTE>(static_cast<std::uint64_t>(bits) >> (8 * i));
  }
  WriteFully(bytes, sizeof(T));
}

void DataOutputStream::Write(bool bValue) { WriteScalar<std::uint8_t>(bValue ? 1 : 0); }
void DataOutputStream::Write(std::int64_t nValue) { WriteScalar(nValue); }
void DataOutputStream::Write(std::uint64_t nValue) { WriteScalar(nValue); }
void DataOutputStream::Write(float fValue) { WriteScalar(fValue); }
void DataOutputStream::Write(double dValue) { WriteScalar(dValue); }
void DataOutputStream::Write(char chValue) { WriteScalar(chValue); }
void DataOutputStream::Write(std::int16_t nValue) { WriteScalar(nValue); }
void DataOutputStream::Write(std::int32_t nValue) { WriteScalar(nValue); }
void DataOutputStream::Write(WCHAR wchValue) { WriteScalar(wchValue); }
void DataOutputStream::Write(std::uint8_t nValue) { WriteScalar(nValue); }
void DataOutputStream::Write(std::uint16_t nValue) { WriteScalar(nValue); }
void DataOutputStream::Write(std::uint32_t nValue) { WriteScalar(nValue); }

void DataOutputStream::Write(const std::u16string& strValue) {
  if (strValue.size() > INT_MAX / sizeof(WCHAR)) ThrowTooLong();
  auto nCount = static_cast<std::uint32_t>(strValue.size());
  WriteScalar(nCount);
  if (nCount < 1) return;
  int nBytes = static_cast<int>(nCount * sizeof(WCHAR));
  if (m_bBigEndian == (std::endian::native == std::endian::big)) {
    WriteFully(strValue.data(), nBytes);
    return;
  }
  std::u16string strSwapped = strValue;
  for (WCHAR& unit : strSwapped) unit = static_cast<WCHAR>(((unit & 0xFF) << 8) | ((unit >> 8) & 0xFF));
  WriteFully(strSwapped.data(), nBytes);
}

void DataOutputStream::Write(const std::string& strValue) {
  if (strValue.size() > INT_MAX) ThrowTooLong();
  auto nCount = static_cast<std::uint32_t>(strValue.size());
  WriteScalar(nCount);
  if (nCount >= 1) WriteFully(strValue.data(), static_cast<int>(nCount));
}

// ---- ByteOrderReversedDataOutputStream ----

ByteOrderReversedDataOutputStream::ByteOrderReversedDataOutputStream(IOutputStream& out)
    : DataOutputStream(out, true) {}

void ByteOrderReversedDataOutputStream::ThrowTruncated(int, int) {
  throw IOException(u"write data truncated", static_cast<HRESULT>(ERROR_WRITE_FAULT));
}
