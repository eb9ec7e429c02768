// Typed writing over any IOutputStream: DataOutputStream in little-endian
// order, ByteOrderReversedDataOutputStream in big-endian order. The caller's
// values and strings are never changed (the big-endian stream swaps a copy).
//
// Nothing is buffered (put a BufferedOutputStream below for one send per
// answer); the underlying stream is used, not owned, and its own exceptions
// pass through. Write and WriteByte pass to it unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "utils/IIOInterfaces.h"

class DataOutputStream : public IDataOutputStream {
 public:
  explicit DataOutputStream(IOutputStream& out);

  using IDataOutputStream::Write;

  int Write(const void* pBuffer, int nCount) override;
  int WriteByte(BYTE byte) override;

  void Write(bool bValue) override;
  void Write(std::int64_t nValue) override;
  void Write(std::uint64_t nValue) override;
  void Write(float fValue) override;
  void Write(double dValue) override;
  void Write(char chValue) override;
  void Write(std::int16_t nValue) override;
  void Write(std::int32_t nValue) override;
  void Write(WCHAR wchValue) override;
  void Write(std::uint8_t nValue) override;
  void Write(std::uint16_t nValue) override;
  void Write(std::uint32_t nValue) override;
  // The 32-bit count, then the units or bytes when there is at least one. A
  // string longer than 2^31 - 1 bytes on the wire throws IOException
  // E_INVALIDARG "string too long" before anything is written.
  void Write(const std::u16string& strValue) override;
  void Write(const std::string& strValue) override;

  // Calls the underlying Write until all nCount bytes are written or it
  // returns 0 or less. Short: writes the ERROR line
  // "[DataOutputStream::WriteFully]write data truncated, expectedBytes=<n>,
  // actualWrittenBytes=<written>" and throws IOException with that text
  // minus "[ERROR]" and the code 29 unchanged.
  void WriteFully(const void* pBuffer, int nCount) override;

 protected:
  DataOutputStream(IOutputStream& out, bool bBigEndian);
  // The short-write failure of this class (see WriteFully).
  [[noreturn]] virtual void ThrowTruncated(int nExpected, int nActual);

 private:
  template <class T>
  void WriteScalar(T value);

  IOutputStream* m_pOut;
  bool m_bBigEndian;
};

// Big-endian. A short write throws IOException with code 29 and the message
// "write data truncated", without a trace line.
class ByteOrderReversedDataOutputStream : public DataOutputStream {
 public:
  explicit ByteOrderReversedDataOutputStream(IOutputStream& out);

 protected:
  [[noreturn]] void ThrowTruncated(int nExpected, int nActual) override;
};
