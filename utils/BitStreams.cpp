// Bit streams over byte arrays, least significant bit first.
#include "utils/BitStreams.h"

#include <climits>
#include <exception>

#include "core/Exceptions.h"

namespace {

constexpr HRESULT kEndOfFile = static_cast<HRESULT>(0x80070026u);  // HRESULT form of error 38

int ClampBitCount(int nCount) { return nCount < 1 ? 1 : nCount > 32 ? 32 : nCount; }

}  // namespace

// ---- GeneralBitOutputStream ----

GeneralBitOutputStream::GeneralBitOutputStream(IByteArray& target)
    : m_pTarget(&target), m_nUncaughtAtStart(std::uncaught_exceptions()) {}

GeneralBitOutputStream::~GeneralBitOutputStream() noexcept(false) {
  if (std::uncaught_exceptions() <= m_nUncaughtAtStart) {
    Flush();
    return;
  }
  try {
    Flush();
  } catch (...) {
    // Unwinding already: the first exception is the one that matters.
  }
}

void GeneralBitOutputStream::AppendLow(std::uint64_t nBits, int nBytes) {
  int nOld = m_pTarget->GetSize();
  if (nOld > INT_MAX - nBytes) throw IOException(u"not enough memory", static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY));
  BYTE bytes[8];
  for (int i = 0; i < nBytes; ++i) bytes[i] = static_cast<BYTE>(nBits >> (8 * i));
  m_pTarget->Resize(nOld + nBytes);
  m_pTarget->SetBytes(nOld, bytes, nBytes);
}

void GeneralBitOutputStream::WriteBits(std::uint32_t nValue, int nCount) {
  if (nCount < 1) return;
  if (nCount > 32) nCount = 32;
  if (nCount < 32) nValue &= (1u << nCount) - 1;
  std::uint64_t nBits = m_nAccumulator | (static_cast<std::uint64_t>(nValue) << m_nPending);
  int nPending = m_nPending + nCount;
  // The state is settled before the target is touched: a refusal drops the
  // pending bits and leaves nothing half-written behind.
  m_nAccumulator = 0;
  m_nPending = 0;
  if (nPending < 32) {
    m_nAccumulator = static_cast<std::uint32_t>(nBits);
    m_nPending = nPending;
    return;
  }
  AppendLow(nBits, 4);
  m_nAccumulator = static_cast<std::uint32_t>(nBits >> 32);
  m_nPending = nPending - 32;
}

bool GeneralBitOutputStream::Flush() {
  if (m_nPending == 0) return true;
  int nBytes = (m_nPending + 7) / 8;
  std::uint64_t nBits = m_nAccumulator;
  m_nAccumulator = 0;
  m_nPending = 0;
  AppendLow(nBits, nBytes);
  return true;
}

int GeneralBitOutputStream::GetSize() const { return 8 * m_pTarget->GetSize() + m_nPending; }

// ---- GeneralBitInputStream ----

GeneralBitInputStream::GeneralBitInputStream(const IByteArray& source, int nSizeInBits)
    : m_pSource(&source), m_nSize(nSizeInBits) {
  if (nSizeInBits < 0 || static_cast<std::int64_t>(nSizeInBits) > 8 * static_cast<std::int64_t>(source.GetSize())) {
    throw IOException(u"", E_INVALIDARG);
  }
}

int GeneralBitInputStream::ReadBits(int nCount) {
  nCount = ClampBitCount(nCount);
  BYTE window[8] = {};
  if (m_pSource->GetBytes(m_nPosition / 8, window, 8) == 0) throw EOFException(u"", kEndOfFile);
  std::uint64_t nBits = 0;
  for (int i = 7; i >= 0; --i) nBits = (nBits << 8) | window[i];
  nBits >>= m_nPosition % 8;
  if (nCount < 32) nBits &= (std::uint64_t{1} << nCount) - 1;
  m_nPosition += nCount;
  return static_cast<int>(static_cast<std::uint32_t>(nBits));
}

int GeneralBitInputStream::GetSize() const { return m_nSize; }
