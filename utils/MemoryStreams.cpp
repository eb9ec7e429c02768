// Byte streams over byte arrays.
#include "utils/MemoryStreams.h"

#include <climits>
#include <cstdint>

#include "core/Exceptions.h"

namespace {

// The unclamped target of a seek, or throws for an unknown origin.
std::int64_t SeekTarget(int nOffset, int nOrigin, int nPosition, int nSize) {
  switch (nOrigin) {
    case SEEK_ORIGIN_BEGIN: return nOffset;
    case SEEK_ORIGIN_CURRENT: return static_cast<std::int64_t>(nPosition) + nOffset;
    case SEEK_ORIGIN_END: return static_cast<std::int64_t>(nSize) + nOffset;
    default: throw IOException(u"invalid arg", E_INVALIDARG);
  }
}

}  // namespace

// ---- GeneralByteArrayInputStream ----

GeneralByteArrayInputStream::GeneralByteArrayInputStream(const IByteArray& source) : m_pSource(&source) {}

int GeneralByteArrayInputStream::Read(void* pBuffer, int nCount) {
  int n = m_pSource->GetBytes(m_nPosition, pBuffer, nCount);
  m_nPosition += n;
  return n;
}

int GeneralByteArrayInputStream::ReadByte() {
  BYTE byte = 0;
  int n = m_pSource->GetBytes(m_nPosition, &byte, 1);
  m_nPosition += n;
  return n == 1 ? byte : -1;
}

int GeneralByteArrayInputStream::Skip(int nCount) {
  int nAvailable = Available();
  int n = nCount < nAvailable ? nCount : nAvailable;
  if (n < 0) n = 0;
  m_nPosition += n;
  return n;
}

int GeneralByteArrayInputStream::Available() {
  int n = m_pSource->GetSize() - m_nPosition;
  return n < 0 ? 0 : n;
}

int GeneralByteArrayInputStream::GetSize() const { return m_pSource->GetSize(); }

int GeneralByteArrayInputStream::Seek(int nOffset, int nOrigin) {
  int nSize = m_pSource->GetSize();
  std::int64_t nTarget = SeekTarget(nOffset, nOrigin, m_nPosition, nSize);
  m_nPosition = nTarget < 0 ? 0 : nTarget > nSize ? nSize : static_cast<int>(nTarget);
  return m_nPosition;
}

int GeneralByteArrayInputStream::Tell() const { return m_nPosition; }

// ---- GeneralByteArrayOutputStream ----

GeneralByteArrayOutputStream::GeneralByteArrayOutputStream(IByteArray& target) : m_pTarget(&target) {}

int GeneralByteArrayOutputStream::Write(const void* pBuffer, int nCount) {
  if (pBuffer == nullptr || nCount < 1) return 0;
  std::int64_t nEnd = static_cast<std::int64_t>(m_nPosition) + nCount;
  if (nEnd > INT_MAX) throw IOException(u"not enough memory", static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY));
  if (m_pTarget->GetSize() < nEnd) m_pTarget->Resize(static_cast<int>(nEnd));
  m_pTarget->SetBytes(m_nPosition, pBuffer, nCount);
  m_nPosition += nCount;
  return nCount;
}

int GeneralByteArrayOutputStream::WriteByte(BYTE byte) {
  if (m_nPosition == INT_MAX) throw IOException(u"not enough memory", static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY));
  if (m_pTarget->GetSize() < m_nPosition + 1) m_pTarget->Resize(m_nPosition + 1);
  int n = m_pTarget->SetBytes(m_nPosition, &byte, 1);
  m_nPosition += 1;
  return n;
}

int GeneralByteArrayOutputStream::GetSize() const { return m_pTarget->GetSize(); }

void GeneralByteArrayOutputStream::Resize(int nNewSize) { m_pTarget->Resize(nNewSize); }

int GeneralByteArrayOutputStream::Seek(int nOffset, int nOrigin) {
  std::int64_t nTarget = SeekTarget(nOffset, nOrigin, m_nPosition, m_pTarget->GetSize());
  if (nTarget < 0) nTarget = 0;
  if (nTarget > INT_MAX) throw IOException(u"not enough memory", static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY));
  if (nTarget > m_pTarget->GetSize()) m_pTarget->Resize(static_cast<int>(nTarget));
  m_nPosition = static_cast<int>(nTarget);
  return m_nPosition;
}

int GeneralByteArrayOutputStream::Tell() const { return m_nPosition; }
