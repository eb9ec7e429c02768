// The exception family and TraceLine.
#include "core/Exceptions.h"

#include <cstring>

#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/threads.h"

namespace {

void AppendWidened(std::u16string& str, const char* psz) {
  if (psz == nullptr) psz = "(null)";
  for (; *psz != '\0'; ++psz) str.push_back(static_cast<unsigned char>(*psz));
}

}  // namespace

HresultException::HresultException(const std::u16string& message, HRESULT code) : m_hr(code), m_strMessage(message) {}

HresultException::HresultException(const std::u16string& message, SystemErrorCode code)
    // System error numbers are 32-bit: an error word above 0x7FFFFFFF (an
    // HRESULT passed as a DWORD) is negative and stays as it is.
    : m_hr(HRESULT_FROM_WIN32(static_cast<LONG>(static_cast<DWORD>(code.value)))), m_strMessage(message) {}

HresultException::~HresultException() = default;

const std::u16string& HresultException::getMessage() const { return m_strMessage; }

CppException::CppException(const std::u16string& message) : m_strMessage(message) {
  constexpr ULONG kMaxFrames = 32;
  m_frames.assign(kMaxFrames, CallSnapshotEx{});
  ULONG nFrames = GetThreadCallStack(GetCurrentThread(), kMaxFrames, m_frames.data(),
                                     STACKSNAP_EXTENDED_INFO | STACKSNAP_INPROC_ONLY, 0);
  m_frames.resize(nFrames > kMaxFrames ? kMaxFrames : nFrames);
  if (nFrames == 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "CppException::CppException", false, true, "GetThreadCallStack() failed, err=%d",
                    static_cast<int>(GetLastError()));
  }
}

CppException::~CppException() = default;

const std::u16string& CppException::getMessage() const { return m_strMessage; }

TraceLine::TraceLine(int level, const char* pszFuncName) : m_nLevel(level), m_pszFuncName(pszFuncName) {
  AppendWidened(m_strText, TraceLog_LevelTag(level));
  if (pszFuncName != nullptr) {
    m_strText.push_back(u'[');
    AppendWidened(m_strText, pszFuncName);
    m_strText.push_back(u']');
  }
}

TraceLine::~TraceLine() {
  // Runs while exceptions unwind: nothing may leave it, not even a failed
  // allocation (the line is then lost).
  try {
    std::u16string line = m_strText;
    std::size_t zero = line.find(u'\0');
    if (zero != std::u16string::npos) line.resize(zero);
    line.push_back(u'\n');
    TraceLog_Output(line.c_str(), static_cast<int>(line.size()));
  } catch (...) {
  }
  if (m_nLevel == TRACE_LEVEL_ERROR) TraceLog_Flush();
}

TraceLine& TraceLine::operator<<(const char* psz) {
  AppendWidened(m_strText, psz);
  return *this;
}

TraceLine& TraceLine::operator<<(const std::string& str) {
  for (char c : str) m_strText.push_back(static_cast<unsigned char>(c));
  return *this;
}

TraceLine& TraceLine::operator<<(const std::u16string& str) {
  m_strText += str;
  return *this;
}

TraceLine& TraceLine::operator<<(const WCHAR* psz) {
  if (psz == nullptr) return *this << "(null)";
  m_strText += psz;
  return *this;
}

TraceLine& TraceLine::operator<<(std::int32_t n) { return *this << std::to_string(n); }

TraceLine& TraceLine::operator<<(std::uint32_t n) { return *this << std::to_string(n); }

TraceLine& TraceLine::operator<<(TraceHex h) {
  static const char kDigits[] = "0123456789ABCDEF";
  char text[11] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) text[2 + i] = kDigits[(h.value >> (28 - 4 * i)) & 0xF];
  text[10] = '\0';
  return *this << static_cast<const char*>(text);
}

std::u16string TraceLine::GetMessage() const {
  if (m_nLevel >= TRACE_LEVEL_ERROR && m_nLevel <= TRACE_LEVEL_INFO) {
    std::size_t close = m_strText.find(u']');
    if (close != std::u16string::npos) return m_strText.substr(close + 1);
  }
  return m_strText;
}
