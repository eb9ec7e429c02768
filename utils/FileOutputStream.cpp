// The trace log's file stream (see FileOutputStream.h).
#include "utils/FileOutputStream.h"

#include <climits>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace {

// Writes "[ERROR][<function>]<name><details>err=<n>" and throws IOException
// with that text minus "[ERROR]" and the error converted.
[[noreturn]] void ThrowIoError(const char* pszFuncName, const std::u16string& strName, const char* pszDetails,
                               DWORD dwErr) {
  ThrowSystemError<IOException>(pszFuncName, dwErr, strName, pszDetails);
}

// The same for a position or size beyond INT_MAX: HresultException with the
// code 534 itself.
[[noreturn]] void ThrowExceededIntMax(const char* pszFuncName, const std::u16string& strName, const char* pszCall) {
  throw HresultException(ErrorLineMessage(pszFuncName, strName, ", ", pszCall, " exceeded INT_MAX"),
                         static_cast<HRESULT>(ERROR_ARITHMETIC_OVERFLOW));
}

// A 64-bit position from SetFilePointer's two halves.
LONGLONG Position(DWORD dwLow, LONG lHigh) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(lHigh)) << 32) | dwLow);
}

}  // namespace

FileOutputStream::FileOutputStream() : m_hFile(nullptr) {}

FileOutputStream::~FileOutputStream() { Close(); }

bool FileOutputStream::Create(const std::u16string& strFileName, DWORD dwCreationDisposition) {
  Close();
  HANDLE hFile = CreateFileW(strFileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, dwCreationDisposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE || hFile == nullptr) {
    DWORD dwErr = GetLastError();
    TraceLine(TRACE_LEVEL_ERROR, "FileOutputStream::Create") << strFileName << ", CreateFile() failed, err=" << dwErr;
    return false;
  }
  m_hFile = hFile;
  m_strFileName = strFileName;
  return true;
}

int FileOutputStream::Write(const void* pBuffer, int nCount) {
  if (pBuffer == nullptr || nCount <= 0) return 0;
  DWORD dwWritten = 0;
  if (!WriteFile(m_hFile, pBuffer, static_cast<DWORD>(nCount), &dwWritten, nullptr)) {
    ThrowIoError("FileOutputStream::Write", m_strFileName, ", WriteFile() failed, ", GetLastError());
  }
  return static_cast<int>(dwWritten);
}

int FileOutputStream::WriteByte(BYTE byte) {
  DWORD dwWritten = 0;
  if (!WriteFile(m_hFile, &byte, 1, &dwWritten, nullptr) || dwWritten != 1) {
    ThrowIoError("FileOutputStream::WriteByte", m_strFileName, ", WriteFile() failed, ", GetLastError());
  }
  return 1;
}

bool FileOutputStream::Flush() {
  if (FlushFileBuffers(m_hFile)) return true;
  DWORD dwErr = GetLastError();
  // The trace log does not ask for another flush while it reports this one.
  TraceLog_PrintfW(TRACE_LEVEL_ERROR, "FileOutputStream::Flush", false, true, u"%s, FlushFileBuffers() failed, err=%d",
                   m_strFileName.c_str(), static_cast<int>(dwErr));
  return false;
}

void FileOutputStream::Close() {
  if (m_hFile != nullptr) {
    HANDLE hFile = m_hFile;
    m_hFile = nullptr;
    if (!CloseHandle(hFile)) {
      DWORD dwErr = GetLastError();
      TraceLine(TRACE_LEVEL_ERROR, "FileOutputStream::Close")
          << m_strFileName << ", CloseHandle() failed, err=" << dwErr;
    }
  }
  m_strFileName.clear();
}

int FileOutputStream::Seek(int nOffset, int nOrigin) {
  if (nOrigin != FILE_BEGIN && nOrigin != FILE_CURRENT && nOrigin != FILE_END) return -1;
  LONG lHigh = nOffset < 0 ? -1 : 0;
  SetLastError(ERROR_SUCCESS);
  DWORD dwLow = SetFilePointer(m_hFile, nOffset, &lHigh, static_cast<DWORD>(nOrigin));
  DWORD dwErr = GetLastError();
  if (dwLow == INVALID_SET_FILE_POINTER && dwErr != ERROR_SUCCESS) {
    ThrowSystemError<IOException>("FileOutputStream::Seek", dwErr, m_strFileName,
                                  ", SetFilePointer(offset=", static_cast<std::int32_t>(nOffset),
                                  ", dwMethod=", static_cast<std::uint32_t>(nOrigin), ") failed, ");
  }
  LONGLONG llPosition = Position(dwLow, lHigh);
  if (llPosition > INT_MAX) ThrowExceededIntMax("FileOutputStream::Seek", m_strFileName, "SetFilePointer()");
  return static_cast<int>(llPosition);
}

int FileOutputStream::Tell() const {
  LONG lHigh = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD dwLow = SetFilePointer(m_hFile, 0, &lHigh, FILE_CURRENT);
  DWORD dwErr = GetLastError();
  if (dwLow == INVALID_SET_FILE_POINTER && dwErr != ERROR_SUCCESS) {
    ThrowIoError("FileOutputStream::Tell", m_strFileName, ", SetFilePointer(0,FILE_CURRENT) failed, ", dwErr);
  }
  LONGLONG llPosition = Position(dwLow, lHigh);
  if (llPosition > INT_MAX) ThrowExceededIntMax("FileOutputStream::Tell", m_strFileName, "SetFilePointer()");
  return static_cast<int>(llPosition);
}

int FileOutputStream::GetSize() const {
  DWORD dwHigh = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD dwLow = GetFileSize(m_hFile, &dwHigh);
  DWORD dwErr = GetLastError();
  if (dwLow == INVALID_FILE_SIZE && dwErr != ERROR_SUCCESS) {
    ThrowIoError("FileOutputStream::GetSize", m_strFileName, ", GetFileSize() failed, ", dwErr);
  }
  if (dwHigh != 0 || dwLow > static_cast<DWORD>(INT_MAX)) {
    ThrowExceededIntMax("FileOutputStream::GetSize", m_strFileName, "GetFileSize()");
  }
  return static_cast<int>(dwLow);
}

void FileOutputStream::Resize(int nNewSize) {
  int nPosition = Tell();
  Seek(nNewSize, FILE_BEGIN);
  BOOL bResized = SetEndOfFile(m_hFile);
  DWORD dwErr = GetLastError();
  Seek(nPosition, FILE_BEGIN);
  if (!bResized) ThrowIoError("FileOutputStream::Resize", m_strFileName, ", SetEndOfFile() failed, ", dwErr);
}

std::u16string FileOutputStream::GetName() const { return m_strFileName; }
