// Byte streams over an IByteArray that somebody else owns: the input stream
// reads from a position, the output stream writes at a position and grows
// the array. Both copy straight between the caller's buffer and the array.
#pragma once

#include "utils/ByteArray.h"
#include "utils/IIOInterfaces.h"

// Reads pSource from position 0. At the end Read returns 0 and ReadByte -1;
// it never fails there.
class GeneralByteArrayInputStream : public IInputStream, public IGetSizable, public ISeekable {
 public:
  explicit GeneralByteArrayInputStream(const IByteArray& source);

  int Read(void* pBuffer, int nCount) override;
  int ReadByte() override;
  // Skips min(nCount, Available()) bytes; a negative count skips nothing.
  int Skip(int nCount) override;
  int Available() override;
  // The source's size.
  int GetSize() const override;
  // The new position (offset from the start, the current position or the
  // end) clamped to 0..size. Another origin throws IOException E_INVALIDARG
  // "invalid arg" and does not move.
  int Seek(int nOffset, int nOrigin) override;
  int Tell() const override;

 private:
  const IByteArray* m_pSource;
  int m_nPosition = 0;
};

// Writes into pTarget from position 0, overwriting bytes already there and
// growing the target (its Resize) where a write or a seek goes past its end.
// Whatever the target's Resize throws passes through, before anything is
// written.
class GeneralByteArrayOutputStream : public IOutputStream, public IGetSizable, public IResizable, public ISeekable {
 public:
  explicit GeneralByteArrayOutputStream(IByteArray& target);

  // Returns nCount (0 for a count below 1 or a null buffer).
  int Write(const void* pBuffer, int nCount) override;
  // Returns 1.
  int WriteByte(BYTE byte) override;
  int GetSize() const override;
  // Resizes the target; the position stays.
  void Resize(int nNewSize) override;
  // As the input stream, but a position below 0 becomes 0 and one beyond the
  // end grows the target. Another origin: IOException E_INVALIDARG
  // "invalid arg".
  int Seek(int nOffset, int nOrigin) override;
  int Tell() const override;

 private:
  IByteArray* m_pTarget;
  int m_nPosition = 0;
};
