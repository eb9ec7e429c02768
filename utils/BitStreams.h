// Bit streams over byte arrays for the GSM 7-bit codec. Bits are numbered
// from the least significant bit of the first byte upwards (the packing of
// GSM 7-bit user data): the first septet fills the low 7 bits of byte 0, the
// second starts in its top bit, and so on.
#pragma once

#include <cstdint>

#include "utils/ByteArray.h"
#include "utils/IIOInterfaces.h"

class IBitOutputStream {
 public:
  // Appends the low nCount bits of nValue (nCount 1..32; below 1 nothing).
  virtual void WriteBits(std::uint32_t nValue, int nCount) = 0;

 protected:
  ~IBitOutputStream() = default;
};

class IBitInputStream {
 public:
  // The next nCount bits (1..32) as an unsigned value in the low bits.
  virtual int ReadBits(int nCount) = 0;

 protected:
  ~IBitInputStream() = default;
};

// Appends bits to a target array after the bytes it already holds; touches
// the target once per 32 bits. GetSize is in bits (8 x the target's size +
// the pending bits).
class GeneralBitOutputStream : public IBitOutputStream, public IFlushable, public IGetSizable {
 public:
  explicit GeneralBitOutputStream(IByteArray& target);
  GeneralBitOutputStream(const GeneralBitOutputStream&) = delete;
  GeneralBitOutputStream& operator=(const GeneralBitOutputStream&) = delete;
  // Flushes. A failing flush throws from here, unless another exception is
  // propagating: then the pending bits are dropped silently.
  ~GeneralBitOutputStream() noexcept(false);

  // nCount 1..32 (above 32 counts as 32); bits of nValue above nCount are
  // masked off. When the target refuses to grow, its exception passes
  // through and the stream drops the pending bits: the target holds
  // exactly the whole words written before.
  void WriteBits(std::uint32_t nValue, int nCount) override;
  // Appends the pending bits as whole bytes, the unused high bits 0; true.
  // On a refusal of the target the pending bits are dropped and its
  // exception passes through.
  bool Flush() override;
  int GetSize() const override;

 private:
  void AppendLow(std::uint64_t nBits, int nBytes);

  IByteArray* m_pTarget;
  int m_nPending = 0;
  std::uint32_t m_nAccumulator = 0;
  int m_nUncaughtAtStart;
};

// Reads bits from a source array. ReadBits checks against the source's
// bytes, not the declared size: a read that starts inside the source but
// runs past it returns zero bits for the missing part.
class GeneralBitInputStream : public IBitInputStream, public IGetSizable {
 public:
  // nSizeInBits above 8 x the source's size (or below 0) throws IOException
  // E_INVALIDARG with an empty message.
  GeneralBitInputStream(const IByteArray& source, int nSizeInBits);

  // nCount 1..32 (outside, it counts as the nearest of them). When the
  // position is at or past the source's last byte: EOFException 0x80070026
  // with an empty message, position unchanged.
  int ReadBits(int nCount) override;
  // The declared size in bits.
  int GetSize() const override;
  int GetPosition() const { return m_nPosition; }

 private:
  const IByteArray* m_pSource;
  int m_nSize;
  int m_nPosition = 0;
};
