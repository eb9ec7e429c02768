// Typed reading over any IInputStream: DataInputStream in little-endian
// order (the SMS-command connection), ByteOrderReversedDataInputStream in
// big-endian order (the test-kit connection, user data headers, UCS-2).
// The byte order is that of the wire, whatever the machine's.
//
// Nothing is buffered: each value comes straight from the underlying stream,
// which is used, not owned. Read, ReadByte, Skip and Available pass to it
// unchanged; its own exceptions pass through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/IIOInterfaces.h"

class DataInputStream : public IDataInputStream {
 public:
  explicit DataInputStream(IInputStream& in);

  using IDataInputStream::Read;

  int Read(void* pBuffer, int nCount) override;
  int ReadByte() override;
  int Skip(int nCount) override;
  int Available() override;

  void Read(bool& bValue) override;
  void Read(std::int64_t& nValue) override;
  void Read(std::uint64_t& nValue) override;
  void Read(float& fValue) override;
  void Read(double& dValue) override;
  void Read(char& chValue) override;
  void Read(std::int16_t& nValue) override;
  void Read(std::int32_t& nValue) override;
  void Read(WCHAR& wchValue) override;
  void Read(std::uint8_t& nValue) override;
  void Read(std::uint16_t& nValue) override;
  void Read(std::uint32_t& nValue) override;
  void Read(std::u16string& strValue) override;
  void Read(std::string& strValue) override;

  // Appends nCount bytes to `bytes`, which grows in bounded steps as they
  // arrive, as a string's bytes do: a count larger than the data that follows
  // costs no more memory than the data. Short: `bytes` keeps what arrived and
  // the failure is that of a string cut short (as ReadFully's, with nCount
  // expected and the bytes that arrived).
  void ReadAppend(std::vector<std::uint8_t>& bytes, std::uint64_t nCount);

  // Calls the underlying Read until nCount bytes have arrived or it returns
  // 0 or less. Short: writes the ERROR line "[DataInputStream::ReadFully]read
  // data truncated, expectedBytes=<n>, actualBytes=<arrived>" and throws
  // IOException with that text minus "[ERROR]" and the code 30 unchanged.
  void ReadFully(void* pBuffer, int nCount) override;

 protected:
  DataInputStream(IInputStream& in, bool bBigEndian);
  // The short-read failure of this class (see ReadFully).
  [[noreturn]] virtual void ThrowTruncated(std::int64_t nExpected, std::int64_t nActual);

 private:
  template <class T>
  void ReadScalar(T& value);
  // Appends nBytes to the string's storage, growing it in bounded steps as
  // the bytes arrive; on a short read the string holds what arrived.
  template <class Str>
  void ReadBody(Str& str, std::uint64_t nBytes);

  IInputStream* m_pIn;
  bool m_bBigEndian;
};

// Big-endian. A short read throws IOException with code 30 and the message
// "read data truncated", without a trace line.
class ByteOrderReversedDataInputStream : public DataInputStream {
 public:
  explicit ByteOrderReversedDataInputStream(IInputStream& in);

 protected:
  [[noreturn]] void ThrowTruncated(std::int64_t nExpected, std::int64_t nActual) override;
};
