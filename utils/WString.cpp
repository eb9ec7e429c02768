// Wide-string views, widening and the UTF-8 conversions.
#include "utils/WString.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Exceptions.h"
#include "platform/strings.h"

namespace {

[[noreturn]] void ThrowBufferOverflow() {
  throw IOException(u"buffer overflow", static_cast<HRESULT>(ERROR_BUFFER_OVERFLOW));
}

// The number of units copied by GetChars for a text of nLength units.
int CharsToCopy(int nLength, int nIndex, int nCount) {
  if (nIndex < 0 || nCount < 0 || nIndex >= nLength) return 0;
  return nCount < nLength - nIndex ? nCount : nLength - nIndex;
}

template <class Unit>
int TextLength(const Unit* p) {
  int n = 0;
  while (p[n] != 0) ++n;
  return n;
}

}  // namespace

// ---- RefStaticWString ----

RefStaticWString::RefStaticWString(WCHAR* pBuffer, int nCapacity, int nLength) : m_pBuffer(pBuffer) {
  if (pBuffer == nullptr) {
    nCapacity = 0;
    nLength = 0;
  }
  if (nLength == -1) nLength = TextLength(pBuffer);
  if (nLength < 0) nLength = 0;
  if (nCapacity == -1) nCapacity = nLength;
  if (nCapacity < 0) nCapacity = 0;
  m_nCapacity = nCapacity;
  m_nLength = nLength < nCapacity ? nLength : nCapacity;
}

int RefStaticWString::GetSize() const { return m_nLength; }

void RefStaticWString::Resize(int nNewSize) {
  if (nNewSize > m_nCapacity) ThrowBufferOverflow();
  if (nNewSize < 0) throw IOException(u"newSize cannot be negative", E_INVALIDARG);
  m_nLength = nNewSize;
}

WCHAR* RefStaticWString::GetBufferAt(int nIndex) { return m_pBuffer + nIndex; }

WCHAR RefStaticWString::GetAt(int nIndex) const { return (nIndex >= 0 && nIndex < m_nLength) ? m_pBuffer[nIndex] : 0; }

void RefStaticWString::Append(WCHAR wch) {
  if (m_nLength + 1 > m_nCapacity) ThrowBufferOverflow();
  m_pBuffer[m_nLength++] = wch;
}

void RefStaticWString::Reserve(int nCount) {
  if (nCount > m_nCapacity) ThrowBufferOverflow();
}

int RefStaticWString::GetChars(int nIndex, WCHAR* pDest, int nCount) const {
  int n = CharsToCopy(m_nLength, nIndex, nCount);
  if (n > 0) std::memcpy(pDest, m_pBuffer + nIndex, n * sizeof(WCHAR));
  return n;
}

void RefStaticWString::AppendText(const WCHAR* pText, int nCount) {
  if (pText == nullptr || nCount < 1) return;
  int n = nCount < m_nCapacity - m_nLength ? nCount : m_nCapacity - m_nLength;
  if (n <= 0) return;
  std::memcpy(m_pBuffer + m_nLength, pText, n * sizeof(WCHAR));
  m_nLength += n;
}

void RefStaticWString::AppendText(const char* pText, int nCount) {
  if (pText == nullptr || nCount < 1) return;
  int n = nCount < m_nCapacity - m_nLength ? nCount : m_nCapacity - m_nLength;
  for (int i = 0; i < n; ++i) m_pBuffer[m_nLength + i] = static_cast<unsigned char>(pText[i]);
  if (n > 0) m_nLength += n;
}

// ---- RefWString ----

RefWString::RefWString(std::u16string& str) : m_pStr(&str) {}

int RefWString::GetSize() const { return static_cast<int>(m_pStr->size()); }

void RefWString::Resize(int nNewSize) {
  if (nNewSize < 0) throw std::length_error("RefWString::Resize: negative size");
  m_pStr->resize(static_cast<std::size_t>(nNewSize), u'\0');
}

WCHAR* RefWString::GetBufferAt(int nIndex) { return m_pStr->data() + nIndex; }

WCHAR RefWString::GetAt(int nIndex) const { return (nIndex >= 0 && nIndex < GetSize()) ? (*m_pStr)[nIndex] : 0; }

void RefWString::Append(WCHAR wch) { m_pStr->push_back(wch); }

void RefWString::Reserve(int nCount) {
  if (nCount > 0) m_pStr->reserve(static_cast<std::size_t>(nCount));
}

int RefWString::GetChars(int nIndex, WCHAR* pDest, int nCount) const {
  int n = CharsToCopy(GetSize(), nIndex, nCount);
  if (n > 0) std::memcpy(pDest, m_pStr->data() + nIndex, n * sizeof(WCHAR));
  return n;
}

// ---- widening ----

void WidenAssign(std::u16string& strDest, const char* pszText) {
  strDest.clear();
  WidenAppend(strDest, pszText);
}

void WidenAppend(std::u16string& strDest, const char* pszText) {
  if (pszText == nullptr) pszText = "(null)";
  std::size_t nLength = std::strlen(pszText);
  strDest.reserve(strDest.size() + nLength);
  for (std::size_t i = 0; i < nLength; ++i) strDest.push_back(static_cast<unsigned char>(pszText[i]));
}

void WidenAppend(std::u16string& strDest, const std::string& str) {
  strDest.reserve(strDest.size() + str.size());
  for (char ch : str) strDest.push_back(static_cast<unsigned char>(ch));
}

// ---- UTF-8 ----

char* WideToUtf8(const WCHAR* pText, int nCount) {
  if (pText == nullptr || nCount < -1) return nullptr;
  if (nCount == -1) nCount = TextLength(pText);
  int nBytes = nCount == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, pText, nCount, nullptr, 0, nullptr, nullptr);
  if (nCount > 0 && nBytes <= 0) return nullptr;
  auto* pResult = static_cast<char*>(std::malloc(static_cast<std::size_t>(nBytes) + 1));
  if (pResult == nullptr) return nullptr;
  int nWritten = nCount == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, pText, nCount, pResult, nBytes, nullptr, nullptr);
  pResult[nWritten > 0 ? nWritten : 0] = '\0';
  return pResult;
}

WCHAR* Utf8ToWide(const char* pText, int nCount) {
  if (pText == nullptr || nCount < -1) return nullptr;
  if (nCount == -1) nCount = static_cast<int>(std::strlen(pText));
  int nUnits = nCount == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, pText, nCount, nullptr, 0);
  if (nCount > 0 && nUnits <= 0) return nullptr;
  auto* pResult = static_cast<WCHAR*>(std::malloc((static_cast<std::size_t>(nUnits) + 1) * sizeof(WCHAR)));
  if (pResult == nullptr) return nullptr;
  int nWritten = nCount == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, pText, nCount, pResult, nUnits);
  pResult[nWritten > 0 ? nWritten : 0] = 0;
  return pResult;
}
