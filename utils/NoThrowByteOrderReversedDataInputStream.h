// Big-endian typed reading that reports failure by a false result instead
// of an exception, for the parser of received user data headers. Values and
// encodings are those of ByteOrderReversedDataInputStream.
//
// The underlying stream is used, not owned; its own exceptions pass through.
#pragma once

#include <cstdint>
#include <string>

#include "utils/IIOInterfaces.h"

class NoThrowByteOrderReversedDataInputStream {
 public:
  explicit NoThrowByteOrderReversedDataInputStream(IInputStream& in);

  // Each returns true when the value was read in full, false as soon as its
  // count or data came short (the destination then holds what arrived; a
  // scalar is left unchanged). A string grows as its bytes arrive, so a
  // lying count costs no more memory than the data that follows.
  bool Read(bool& bValue);
  bool Read(std::int64_t& nValue);
  bool Read(std::uint64_t& nValue);
  bool Read(float& fValue);
  bool Read(double& dValue);
  bool Read(char& chValue);
  bool Read(std::int16_t& nValue);
  bool Read(std::int32_t& nValue);
  bool Read(WCHAR& wchValue);
  bool Read(std::uint8_t& nValue);
  bool Read(std::uint16_t& nValue);
  bool Read(std::uint32_t& nValue);
  bool Read(std::u16string& strValue);
  bool Read(std::string& strValue);

  int Read(void* pBuffer, int nCount);
  int ReadByte();
  int Skip(int nCount);
  int Available();

  // Calls the underlying Read until nCount bytes have arrived or it returns
  // 0 or less. True when exactly nCount arrived; otherwise writes the ERROR
  // line "[NoThrowByteOrderReversedDataInputStream::ReadFully]Expected to
  // read bufLen=<n>, but actual read is <arrived>" and returns false.
  bool ReadFully(void* pBuffer, int nCount);

 private:
  template <class T>
  bool ReadValue(T& value);

  IInputStream* m_pIn;
};
