// Byte arrays behind one interface, IByteArray: ByteArray owns a growable
// block, RefStaticByteArray lays the interface over a fixed buffer that its
// creator owns. Streams and codecs read and write bytes only through the
// interface, so the same code fills a fixed PDU buffer or a growable payload.
//
// Sizes and indexes are ints counting bytes. On a data stream a byte array
// is a 32-bit unsigned count (in the stream's byte order) and the bytes.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"
#include "utils/IIOInterfaces.h"

// GetObjectSize of both classes: the size of the frame every byte array
// carries on a data stream, its 32-bit count. Nothing in the daemon uses it.
constexpr int BYTE_ARRAY_OBJECT_SIZE = 4;

class IByteArray : public IGetSizable, public IResizable, public ISerializable, public IToStringable {
 public:
  // GetSize: the number of bytes held. Resize: exactly that many bytes
  // afterwards; the bytes that stay keep their values.

  // Address of the first byte (writable / read-only).
  virtual BYTE* GetBuffer() = 0;
  virtual const BYTE* GetBuffer() const = 0;
  // Address of the byte at nIndex.
  virtual BYTE* GetBufferAt(int nIndex) = 0;
  // The byte at nIndex; requires 0 <= nIndex < GetSize().
  virtual BYTE GetAt(int nIndex) const = 0;
  // Copies the bytes from nIndex up to min(nIndex + nCount, GetSize()) into
  // pDest; returns how many (0 when nIndex is at or past the end, or when
  // nIndex or nCount is negative).
  virtual int GetBytes(int nIndex, void* pDest, int nCount) const = 0;
  // Copies pSource over the bytes from nIndex up to min(nIndex + nCount,
  // GetSize()); returns how many; never changes the size.
  virtual int SetBytes(int nIndex, const void* pSource, int nCount) = 0;
  // Prepares room for nCount bytes in total.
  virtual void Reserve(int nCount) = 0;
  // Adds one byte at the end.
  virtual void Append(BYTE byte) = 0;

  // Adds nCount bytes at the end: Resize(GetSize() + nCount), then SetBytes.
  // Throws from Resize before anything is copied when the array cannot grow.
  void Append(const void* pSource, int nCount);
  // Makes this array an exact copy of the other one's bytes.
  IByteArray& Assign(const IByteArray& other);

  // 32-bit unsigned count, then IOutputStream::WriteFully of the bytes.
  void Serialize(IDataOutputStream& out) const override;
  // Reads the 32-bit unsigned count, then the bytes into this array, which
  // grows in steps of at most 64 KiB as they arrive: a count larger than
  // the data that follows costs no more memory than the data. When fewer
  // bytes arrive than counted (or the count is above what an array can
  // hold, 2^31 - 1), the array keeps exactly the bytes that arrived and the
  // CppException of IInputStream::ReadFully is thrown with the whole count
  // expected. A count beyond a RefStaticByteArray's capacity is refused by
  // its Resize before a byte is read.
  void Deserialize(IDataInputStream& in) override;
  int GetObjectSize() const override;
  // "{" + FormatHexBytes(bytes, size, ' ', 20) + "}".
  std::u16string ToString() const override;

 protected:
  ~IByteArray() = default;
};

// An IByteArray over a caller's buffer of nCapacity bytes, nSize in use. It
// refuses to grow beyond the capacity: Append and Reserve with IOException
// 111 "buffer overflow", Resize with IOException 8 "not enough memory", and a
// negative size with IOException E_INVALIDARG "newSize cannot be negative"
// (codes stored unchanged, no trace line, the array unchanged).
class RefStaticByteArray : public IByteArray {
 public:
  // Requires 0 <= nSize <= nCapacity.
  RefStaticByteArray(BYTE* pBuffer, int nCapacity, int nSize);

  using IByteArray::Append;

  int GetSize() const override;
  void Resize(int nNewSize) override;
  BYTE* GetBuffer() override;
  const BYTE* GetBuffer() const override;
  BYTE* GetBufferAt(int nIndex) override;
  BYTE GetAt(int nIndex) const override;
  int GetBytes(int nIndex, void* pDest, int nCount) const override;
  int SetBytes(int nIndex, const void* pSource, int nCount) override;
  void Reserve(int nCount) override;
  void Append(BYTE byte) override;

  int GetCapacity() const { return m_nCapacity; }

 private:
  BYTE* m_pBuffer;
  int m_nCapacity;
  int m_nSize;
};

// An IByteArray owning a growable block. GetBuffer is null while empty.
// Throws only the standard library's exceptions: allocation failure, and
// std::length_error for a negative size or one above the largest int.
class ByteArray : public IByteArray {
 public:
  ByteArray() = default;
  ByteArray(const ByteArray& other) = default;
  ByteArray& operator=(const ByteArray& other) = default;
  // A copy of nCount bytes of pSource.
  ByteArray(const void* pSource, int nCount);

  using IByteArray::Append;

  int GetSize() const override;
  void Resize(int nNewSize) override;
  BYTE* GetBuffer() override;
  const BYTE* GetBuffer() const override;
  BYTE* GetBufferAt(int nIndex) override;
  BYTE GetAt(int nIndex) const override;
  int GetBytes(int nIndex, void* pDest, int nCount) const override;
  int SetBytes(int nIndex, const void* pSource, int nCount) override;
  void Reserve(int nCount) override;
  void Append(BYTE byte) override;

  const std::vector<BYTE>& Bytes() const { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
};

// Hexadecimal rendering of nCount bytes (empty for null data or a count
// below 1). Each byte is "0x" and two upper-case digits ("0x" only when the
// separator is not 0); between bytes ", " when the separator is the blank,
// the separator alone otherwise, nothing for 0. With the blank separator a
// line feed follows every nBytesPerLine-th byte (also the last one).
std::u16string FormatHexBytes(const void* pData, int nCount, WCHAR wchSeparator, int nBytesPerLine);
