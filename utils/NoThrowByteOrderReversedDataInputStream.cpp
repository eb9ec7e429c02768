// Big-endian typed reading with a false result for a short read. The values
// are decoded by the big-endian data stream itself; only its short-read
// failure is turned into a trace line and a false result.
#include "utils/NoThrowByteOrderReversedDataInputStream.h"

#include <string>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "utils/DataInputStream.h"

namespace {

struct ShortRead {
  std::int64_t nExpected;
  std::int64_t nActual;
};

// A big-endian data stream whose short read throws the counts to the caller.
class CountingReader : public DataInputStream {
 public:
  explicit CountingReader(IInputStream& in) : DataInputStream(in, true) {}

 protected:
  [[noreturn]] void ThrowTruncated(std::int64_t nExpected, std::int64_t nActual) override {
    throw ShortRead{nExpected, nActual};
  }
};

bool ReportShort(const ShortRead& shortRead) {
  TraceLine(TRACE_LEVEL_ERROR, "NoThrowByteOrderReversedDataInputStream::ReadFully")
      << "Expected to read bufLen=" << std::to_string(shortRead.nExpected) << ", but actual read is "
      << std::to_string(shortRead.nActual);
  return false;
}

}  // namespace

NoThrowByteOrderReversedDataInputStream::NoThrowByteOrderReversedDataInputStream(IInputStream& in) : m_pIn(&in) {}

template <class T>
bool NoThrowByteOrderReversedDataInputStream::ReadValue(T& value) {
  CountingReader reader(*m_pIn);
  try {
    reader.Read(value);
    return true;
  } catch (const ShortRead& shortRead) {
    return ReportShort(shortRead);
  }
}

bool NoThrowByteOrderReversedDataInputStream::Read(bool& bValue) { return ReadValue(bValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::int64_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::uint64_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(float& fValue) { return ReadValue(fValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(double& dValue) { return ReadValue(dValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(char& chValue) { return ReadValue(chValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::int16_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::int32_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(WCHAR& wchValue) { return ReadValue(wchValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::uint8_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::uint16_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::uint32_t& nValue) { return ReadValue(nValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::u16string& strValue) { return ReadValue(strValue); }
bool NoThrowByteOrderReversedDataInputStream::Read(std::string& strValue) { return ReadValue(strValue); }

int NoThrowByteOrderReversedDataInputStream::Read(void* pBuffer, int nCount) { return m_pIn->Read(pBuffer, nCount); }
int NoThrowByteOrderReversedDataInputStream::ReadByte() { return m_pIn->ReadByte(); }
int NoThrowByteOrderReversedDataInputStream::Skip(int nCount) { return m_pIn->Skip(nCount); }
int NoThrowByteOrderReversedDataInputStream::Available() { return m_pIn->Available(); }

bool NoThrowByteOrderReversedDataInputStream::ReadFully(void* pBuffer, int nCount) {
  int nDone = m_pIn->ReadAtMost(pBuffer, nCount);
  if (nDone == nCount) return true;
  return ReportShort(ShortRead{nCount, nDone});
}
