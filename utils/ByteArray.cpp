// Byte arrays: the shared operations written against IByteArray, the fixed
// and the growable array, and the hexadecimal rendering.
#include "utils/ByteArray.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "core/Exceptions.h"

namespace {

// Bytes are fetched from the wire in steps of this size, so that a count
// that is a lie costs at most one step beyond the bytes that really came.
constexpr int kDeserializeStep = 64 * 1024;

// The number of bytes GetBytes/SetBytes handle for an array of nSize bytes.
int BytesInRange(int nSize, int nIndex, int nCount) {
  if (nIndex < 0 || nCount < 0 || nIndex >= nSize) return 0;
  return nCount < nSize - nIndex ? nCount : nSize - nIndex;
}

}  // namespace

// ---- IByteArray: shared operations ----

void IByteArray::Append(const void* pSource, int nCount) {
  if (nCount < 1) return;
  int nOld = GetSize();
  if (nCount > INT_MAX - nOld) throw std::length_error("IByteArray::Append: size above INT_MAX");
  // Bytes of this array itself may move when it grows: copy them first.
  const auto* p = static_cast<const BYTE*>(pSource);
  const BYTE* pOwn = GetBuffer();
  if (pOwn != nullptr && p >= pOwn && p < pOwn + nOld) {
    std::vector<BYTE> copy(p, p + nCount);
    Resize(nOld + nCount);
    SetBytes(nOld, copy.data(), nCount);
    return;
  }
  Resize(nOld + nCount);
  SetBytes(nOld, pSource, nCount);
}

IByteArray& IByteArray::Assign(const IByteArray& other) {
  if (&other == this) return *this;
  int n = other.GetSize();
  Resize(n);
  SetBytes(0, other.GetBuffer(), n);
  return *this;
}

void IByteArray::Serialize(IDataOutputStream& out) const {
  int n = GetSize();
  out.Write(static_cast<std::uint32_t>(n));
  out.IOutputStream::WriteFully(GetBuffer(), n);
}

void IByteArray::Deserialize(IDataInputStream& in) {
  std::uint32_t nWireCount = 0;
  in.Read(nWireCount);
  const std::int64_t nCount = nWireCount;
  if (nCount == 0) Resize(0);
  int nDone = 0;
  while (nDone < nCount) {
    std::int64_t nLeft = nCount - nDone;
    int nStep = static_cast<int>(nLeft < kDeserializeStep ? nLeft : kDeserializeStep);
    if (nStep > INT_MAX - nDone) break;  // no array holds more than INT_MAX bytes
    Resize(nDone + nStep);
    int n = in.IInputStream::ReadAtMost(GetBufferAt(nDone), nStep);
    nDone += n;
    if (n < nStep) break;
  }
  if (nDone < nCount) {
    Resize(nDone);
    IInputStream::ThrowReadTruncated(nCount, nDone);
  }
}

int IByteArray::GetObjectSize() const { return BYTE_ARRAY_OBJECT_SIZE; }

std::u16string IByteArray::ToString() const {
  std::u16string str = u"{";
  str += FormatHexBytes(GetBuffer(), GetSize(), u' ', 20);
  str += u"}";
  return str;
}

// ---- RefStaticByteArray ----

RefStaticByteArray::RefStaticByteArray(BYTE* pBuffer, int nCapacity, int nSize)
    : m_pBuffer(pBuffer), m_nCapacity(pBuffer == nullptr || nCapacity < 0 ? 0 : nCapacity) {
  m_nSize = nSize < 0 ? 0 : nSize > m_nCapacity ? m_nCapacity : nSize;
}

int RefStaticByteArray::GetSize() const { return m_nSize; }

void RefStaticByteArray::Resize(int nNewSize) {
  if (nNewSize > m_nCapacity) throw IOException(u"not enough memory", static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY));
  if (nNewSize < 0) throw IOException(u"newSize cannot be negative", E_INVALIDARG);
  m_nSize = nNewSize;
}

BYTE* RefStaticByteArray::GetBuffer() { return m_pBuffer; }
const BYTE* RefStaticByteArray::GetBuffer() const { return m_pBuffer; }
BYTE* RefStaticByteArray::GetBufferAt(int nIndex) { return m_pBuffer + nIndex; }

BYTE RefStaticByteArray::GetAt(int nIndex) const { return (nIndex >= 0 && nIndex < m_nSize) ? m_pBuffer[nIndex] : 0; }

int RefStaticByteArray::GetBytes(int nIndex, void* pDest, int nCount) const {
  int n = BytesInRange(m_nSize, nIndex, nCount);
  if (n > 0) std::memcpy(pDest, m_pBuffer + nIndex, n);
  return n;
}

int RefStaticByteArray::SetBytes(int nIndex, const void* pSource, int nCount) {
  int n = BytesInRange(m_nSize, nIndex, nCount);
  if (n > 0) std::memmove(m_pBuffer + nIndex, pSource, n);
  return n;
}

void RefStaticByteArray::Reserve(int nCount) {
  if (nCount > m_nCapacity) throw IOException(u"buffer overflow", static_cast<HRESULT>(ERROR_BUFFER_OVERFLOW));
}

void RefStaticByteArray::Append(BYTE byte) {
  if (m_nSize + 1 > m_nCapacity) throw IOException(u"buffer overflow", static_cast<HRESULT>(ERROR_BUFFER_OVERFLOW));
  m_pBuffer[m_nSize++] = byte;
}

// ---- ByteArray ----

ByteArray::ByteArray(const void* pSource, int nCount) {
  if (pSource != nullptr && nCount > 0) {
    const auto* p = static_cast<const BYTE*>(pSource);
    m_bytes.assign(p, p + nCount);
  }
}

int ByteArray::GetSize() const { return static_cast<int>(m_bytes.size()); }

void ByteArray::Resize(int nNewSize) {
  if (nNewSize < 0) throw std::length_error("ByteArray::Resize: negative size");
  m_bytes.resize(static_cast<std::size_t>(nNewSize));
}

BYTE* ByteArray::GetBuffer() { return m_bytes.empty() ? nullptr : m_bytes.data(); }
const BYTE* ByteArray::GetBuffer() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
BYTE* ByteArray::GetBufferAt(int nIndex) { return m_bytes.data() + nIndex; }

BYTE ByteArray::GetAt(int nIndex) const { return (nIndex >= 0 && nIndex < GetSize()) ? m_bytes[nIndex] : 0; }

int ByteArray::GetBytes(int nIndex, void* pDest, int nCount) const {
  int n = BytesInRange(GetSize(), nIndex, nCount);
  if (n > 0) std::memcpy(pDest, m_bytes.data() + nIndex, n);
  return n;
}

int ByteArray::SetBytes(int nIndex, const void* pSource, int nCount) {
  int n = BytesInRange(GetSize(), nIndex, nCount);
  if (n > 0) std::memmove(m_bytes.data() + nIndex, pSource, n);
  return n;
}

void ByteArray::Reserve(int nCount) {
  if (nCount > 0) m_bytes.reserve(static_cast<std::size_t>(nCount));
}

void ByteArray::Append(BYTE byte) {
  if (GetSize() == INT_MAX) throw std::length_error("ByteArray::Append: size above INT_MAX");
  m_bytes.push_back(byte);
}

// ---- FormatHexBytes ----

std::u16string FormatHexBytes(const void* pData, int nCount, WCHAR wchSeparator, int nBytesPerLine) {
  std::u16string str;
  if (pData == nullptr || nCount < 1) return str;
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const auto* p = static_cast<const BYTE*>(pData);
  str.reserve(static_cast<std::size_t>(nCount) * 7);
  for (int i = 1; i <= nCount; ++i) {
    BYTE byte = p[i - 1];
    if (wchSeparator != 0) str += u"0x";
    str.push_back(kDigits[byte >> 4]);
    str.push_back(kDigits[byte & 0x0F]);
    if (i < nCount && wchSeparator != 0) {
      if (wchSeparator == u' ') str.push_back(u',');
      str.push_back(wchSeparator);
    }
    if (wchSeparator == u' ' && nBytesPerLine > 0 && i % nBytesPerLine == 0) str.push_back(u'\n');
  }
  return str;
}
