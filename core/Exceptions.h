// The daemon's exception family and TraceLine, the builder of ERROR trace
// lines and of the messages of the exceptions thrown right after them.
//
// None of these classes derives from std::exception: handlers for standard
// exceptions do not catch them. A HresultException carries a 32-bit HRESULT
// and a UTF-16 message; IOException, EOFException and IllegalArgumentException
// are kinds of it. CppException carries a message and the call stack.
#pragma once

#include <string>
#include <vector>

#include "core/TraceLog.h"
#include "platform/win_types.h"

// Marks a constructor argument as a system (Win32 or Winsock) error number,
// which the exception converts as HRESULT_FROM_WIN32 does.
struct SystemErrorCode {
  explicit SystemErrorCode(long long value) : value(value) {}
  long long value;
};

class HresultException {
 public:
  // Stores the message and the code unchanged.
  HresultException(const std::u16string& message, HRESULT code);
  // Stores the message and the converted code: positive values become
  // 0x80070000 | (code & 0xFFFF); 0 and negative values stay as they are.
  HresultException(const std::u16string& message, SystemErrorCode code);
  HresultException(const HresultException&) = default;
  HresultException& operator=(const HresultException&) = default;
  virtual ~HresultException();

  virtual const std::u16string& getMessage() const;

  HRESULT m_hr;
  std::u16string m_strMessage;
};

class IOException : public HresultException {
 public:
  using HresultException::HresultException;
};

class EOFException : public IOException {
 public:
  using IOException::IOException;
};

class IllegalArgumentException : public HresultException {
 public:
  using HresultException::HresultException;
};

// The 28-byte extended call-snapshot record: return address, frame pointer,
// current process and four parameter words.
struct CallSnapshotEx {
  DWORD dwReturnAddr;
  DWORD dwFramePtr;
  DWORD dwCurProc;
  DWORD dwParams[4];
};
static_assert(sizeof(CallSnapshotEx) == 28, "the frame record is 28 bytes");

class CppException {
 public:
  // Copies the message and captures up to 32 frames of the calling thread's
  // stack; logs "GetThreadCallStack() failed, err=%d" when none come back.
  explicit CppException(const std::u16string& message);
  CppException(const CppException&) = default;
  CppException& operator=(const CppException&) = default;
  virtual ~CppException();

  virtual const std::u16string& getMessage() const;
  const std::vector<CallSnapshotEx>& GetFrames() const { return m_frames; }

 private:
  std::u16string m_strMessage;
  std::vector<CallSnapshotEx> m_frames;
};

// A 32-bit value appended as "0x" and 8 upper-case hexadecimal digits.
struct TraceHex {
  explicit TraceHex(std::uint32_t value) : value(value) {}
  template <class T>
  explicit TraceHex(T* pointer) : value(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer))) {}
  std::uint32_t value;
};

// Builds one trace line: the level tag, "[function]" when a name is given,
// then the appended pieces. When destroyed (also during unwinding) it writes
// the line with a line feed through TraceLog_Output, and flushes the log for
// ERROR lines.
class TraceLine {
 public:
  TraceLine(int level, const char* pszFuncName);
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;
  ~TraceLine();

  TraceLine& operator<<(const char* psz);         // widened; null gives "(null)"
  TraceLine& operator<<(const std::string& str);  // widened byte by byte
  TraceLine& operator<<(const std::u16string& str);
  TraceLine& operator<<(const WCHAR* psz);  // null gives "(null)"
  TraceLine& operator<<(std::int32_t n);    // signed decimal
  TraceLine& operator<<(std::uint32_t n);   // unsigned decimal
  TraceLine& operator<<(TraceHex h);        // 0x0000001C

  // The text without its level tag: for levels 0..2 everything up to and
  // including the first ']' is removed.
  std::u16string GetMessage() const;
  const std::u16string& GetText() const { return m_strText; }

 private:
  int m_nLevel;
  const char* m_pszFuncName;
  std::u16string m_strText;
};

// The first steps of throwing with context: writes the ERROR line
// "[<function>]<pieces...>" and returns its text without the level tag, the
// message of the exception thrown next. The pieces are anything a TraceLine
// takes.
template <class... Pieces>
std::u16string ErrorLineMessage(const char* pszFuncName, const Pieces&... pieces) {
  TraceLine line(TRACE_LEVEL_ERROR, pszFuncName);
  (line << ... << pieces);
  return line.GetMessage();
}

// Writes the ERROR line "[<function>]<pieces...>err=<dwErr>" and throws E
// with that text (without the level tag) and dwErr converted as a system
// error.
template <class E, class... Pieces>
[[noreturn]] void ThrowSystemError(const char* pszFuncName, DWORD dwErr, const Pieces&... pieces) {
  throw E(ErrorLineMessage(pszFuncName, pieces..., "err", "=", dwErr), SystemErrorCode(dwErr));
}
