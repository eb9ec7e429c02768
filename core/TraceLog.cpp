// The trace log (see TraceLog.h).
//
// One process-wide state holds the log mutex, the three fixed buffers of the
// bounded call and the log file object. The mutex is re-entrant and guards
// both the buffers and every use of the file object, so a TraceLine's output,
// a flush and the close cannot run into another thread's write. The state is
// never destroyed, so logging stays safe during static destruction.
//
// A failing file operation reports through the log itself (the stream writes
// an ERROR line, a failing flush logs through TraceLog_PrintfW). Such nested
// output on the same thread must not come back to the file operation that
// is failing: a nested write is skipped while this thread is writing, and a
// nested flush while it is writing or flushing. Those lines still reach the
// debug output.
#include "core/TraceLog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/RegUtil.h"
#include "platform/files.h"
#include "utils/FileOutputStream.h"
#include "utils/FileUtil.h"
#include "core/FormatString.h"
#include "utils/WString.h"

namespace {

constexpr int kBufferUnits = 256;
constexpr int kDebugPieceUnits = 240;

struct LogState {
  std::recursive_mutex mutex;
  char szMessage[kBufferUnits] = {};
  WCHAR wszMessage[kBufferUnits] = {};
  WCHAR wszLine[kBufferUnits] = {};
  FileOutputStream file;
  bool bOpen = false;  // set once TraceLog_Init has finished opening the file
};

LogState& State() {
  static LogState* const pState = new LogState;
  return *pState;
}

// What the calling thread is doing with the log file.
enum class FileUse { kNone, kWriting, kFlushing };
thread_local FileUse t_fileUse = FileUse::kNone;

class FileUseScope {
 public:
  explicit FileUseScope(FileUse use) : m_previous(t_fileUse) { t_fileUse = use; }
  ~FileUseScope() { t_fileUse = m_previous; }
  FileUseScope(const FileUseScope&) = delete;
  FileUseScope& operator=(const FileUseScope&) = delete;

 private:
  FileUse m_previous;
};

int LengthOf(const WCHAR* psz) {
  int n = 0;
  while (psz[n] != 0) ++n;
  return n;
}

// Prints nLength units of UTF-16 text to the console as UTF-8, without
// allocating (an unpaired surrogate prints as U+FFFD).
void PrintUtf16(const WCHAR* pText, int nLength) {
  for (int i = 0; i < nLength; ++i) {
    std::uint32_t c = pText[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < nLength && pText[i + 1] >= 0xDC00 && pText[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (pText[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      std::putchar(static_cast<int>(c));
    } else if (c < 0x800) {
      std::putchar(static_cast<int>(0xC0 | (c >> 6)));
      std::putchar(static_cast<int>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      std::putchar(static_cast<int>(0xE0 | (c >> 12)));
      std::putchar(static_cast<int>(0x80 | ((c >> 6) & 0x3F)));
      std::putchar(static_cast<int>(0x80 | (c & 0x3F)));
    } else {
      std::putchar(static_cast<int>(0xF0 | (c >> 18)));
      std::putchar(static_cast<int>(0x80 | ((c >> 12) & 0x3F)));
      std::putchar(static_cast<int>(0x80 | ((c >> 6) & 0x3F)));
      std::putchar(static_cast<int>(0x80 | (c & 0x3F)));
    }
  }
}

// Writes nLength units to the log file if it is open. A failing write is
// reported on the console and logging goes on.
void WriteUnits(const WCHAR* pLine, int nLength) {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.bOpen || t_fileUse == FileUse::kWriting || nLength <= 0) return;
  FileUseScope scope(FileUse::kWriting);
  try {
    state.file.Write(pLine, nLength * static_cast<int>(sizeof(WCHAR)));
  } catch (...) {
    std::printf("OstridSmsMsgFilter catch exception: (");
    PrintUtf16(pLine, nLength);
    std::printf(")");
    std::fflush(stdout);
  }
}

// Sends a line to the debug output, in zero-terminated pieces of at most 240
// units.
void OutputDebugPieces(const WCHAR* pLine, int nLength) {
  WCHAR piece[kDebugPieceUnits + 1];
  for (int nStart = 0; nStart < nLength; nStart += kDebugPieceUnits) {
    int nPiece = nLength - nStart < kDebugPieceUnits ? nLength - nStart : kDebugPieceUnits;
    std::memcpy(piece, pLine + nStart, static_cast<std::size_t>(nPiece) * sizeof(WCHAR));
    piece[nPiece] = 0;
    OutputDebugStringW(piece);
  }
}

// The bounded call's steps 3 to 5, on the message already in
// state.wszMessage; the caller holds the log mutex.
void ComposeAndEmitBounded(LogState& state, int nLevel, const char* pszFuncName, bool bNewline) {
  RefStaticWString line(state.wszLine, kBufferUnits, 0);
  const char* pszTag = TraceLog_LevelTag(nLevel);
  line.AppendText(pszTag, static_cast<int>(std::strlen(pszTag)));
  if (pszFuncName != nullptr) {
    line.AppendText("[", 1);
    line.AppendText(pszFuncName, static_cast<int>(std::strlen(pszFuncName)));
    line.AppendText("]", 1);
  }
  line.AppendText(state.wszMessage, LengthOf(state.wszMessage));

  const int nEnding = bNewline ? 2 : 1;
  int nLength = line.GetSize();
  if (nLength > kBufferUnits - nEnding) nLength = kBufferUnits - nEnding;
  if (bNewline) state.wszLine[nLength++] = u'\n';
  state.wszLine[nLength] = 0;

  // A bounded line (at most 255 units) goes out whole, in one write, so
  // lines of several processes sharing standard error never interleave.
  OutputDebugStringW(state.wszLine);
  WriteUnits(state.wszLine, nLength);
}

// The bounded call: under the log mutex, fill(state) puts the message into
// state.wszMessage and the line goes out; an ERROR line is flushed after.
template <class Fill>
void EmitBounded(int nLevel, const char* pszFuncName, bool bNewline, Fill fill) {
  LogState& state = State();
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    fill(state);
    ComposeAndEmitBounded(state, nLevel, pszFuncName, bNewline);
  }
  if (nLevel == TRACE_LEVEL_ERROR) TraceLog_Flush();
}

// The unbounded call: no limit, no log mutex for the buffers.
void EmitUnbounded(int nLevel, const char* pszFuncName, bool bNewline, const std::u16string& strMessage) {
  std::u16string strLine;
  WidenAppend(strLine, TraceLog_LevelTag(nLevel));
  if (pszFuncName != nullptr) {
    strLine.push_back(u'[');
    WidenAppend(strLine, pszFuncName);
    strLine.push_back(u']');
  }
  strLine += strMessage;
  if (bNewline) strLine.push_back(u'\n');
  TraceLog_Output(strLine.c_str(), static_cast<int>(strLine.size()));
  if (nLevel == TRACE_LEVEL_ERROR) TraceLog_Flush();
}

void PrintCaught(const char* pszFunction, long nLine) {
  std::printf("OstridSmsMsgFilter catch exception: (%s): line(%ld)", pszFunction, nLine);
  std::fflush(stdout);
}

}  // namespace

const char* TraceLog_LevelTag(int nLevel) {
  switch (nLevel) {
    case TRACE_LEVEL_ERROR:
      return "[ERROR]";
    case TRACE_LEVEL_WARN:
      return "[WARN]";
    case TRACE_LEVEL_INFO:
      return "[INFO]";
    default:
      return "";
  }
}

void TraceLog_Printf(int nLevel, const char* pszFuncName, bool bUnbounded, bool bNewline, const char* pszFormat, ...) {
  if (pszFormat == nullptr) pszFormat = "";
  va_list args;
  va_start(args, pszFormat);
  try {
    if (bUnbounded) {
      std::string strMessage;
      FormatStringVA(strMessage, pszFormat, args);
      std::u16string strWide;
      WidenAppend(strWide, strMessage);
      EmitUnbounded(nLevel, pszFuncName, bNewline, strWide);
    } else {
      EmitBounded(nLevel, pszFuncName, bNewline, [&](LogState& state) {
        FormatBoundedA(state.szMessage, kBufferUnits, pszFormat, args);
        int i = 0;
        for (; i < kBufferUnits - 1 && state.szMessage[i] != '\0'; ++i) {
          state.wszMessage[i] = static_cast<unsigned char>(state.szMessage[i]);
        }
        state.wszMessage[i] = 0;
      });
    }
  } catch (...) {
    // Logging never fails towards its caller.
  }
  va_end(args);
}

void TraceLog_PrintfW(int nLevel, const char* pszFuncName, bool bUnbounded, bool bNewline, const WCHAR* pszFormat,
                      ...) {
  if (pszFormat == nullptr) pszFormat = u"";
  va_list args;
  va_start(args, pszFormat);
  try {
    if (bUnbounded) {
      std::u16string strMessage;
      FormatStringV(strMessage, pszFormat, args);
      EmitUnbounded(nLevel, pszFuncName, bNewline, strMessage);
    } else {
      EmitBounded(nLevel, pszFuncName, bNewline,
                  [&](LogState& state) { FormatBoundedW(state.wszMessage, kBufferUnits, pszFormat, args); });
    }
  } catch (...) {
    // Logging never fails towards its caller.
  }
  va_end(args);
}

void TraceLog_Output(const WCHAR* pszLine, int nLength) {
  if (pszLine == nullptr || nLength <= 0) return;
  try {
    WriteUnits(pszLine, nLength);
    OutputDebugPieces(pszLine, nLength);
  } catch (...) {
    // Logging never fails towards its caller (TraceLine calls this while
    // unwinding).
  }
}

void TraceLog_Write(const WCHAR* pszLine) {
  if (pszLine == nullptr) return;
  WriteUnits(pszLine, LengthOf(pszLine));
}

void TraceLog_Flush() {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.bOpen || t_fileUse != FileUse::kNone) return;
  FileUseScope scope(FileUse::kFlushing);
  try {
    state.file.Flush();
  } catch (...) {
    // Flush reports its failure itself and does not throw; nothing else may
    // leave a log call.
  }
}

bool TraceLog_Init(const WCHAR* pszFileName, bool bTruncate) {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.bOpen) return true;
  try {
    if (GetSettingDword(u"TraceLog") != 1) return false;

    std::u16string strPath = GetSettingString(u"Ostrid_Dir");
    strPath += u'\\';
    if (pszFileName != nullptr) strPath += pszFileName;

    bool bExisted = PathUtil::CheckFileExistence(strPath);
    if (!state.file.Create(strPath, OPEN_ALWAYS)) return false;
    try {
      // An existing file that is empty gets its byte-order mark like a new one.
      if (bExisted && !bTruncate && state.file.GetSize() > 0) {
        state.file.Seek(0, FILE_END);
      } else {
        if (bExisted) state.file.Resize(0);
        static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        state.file.Write(kByteOrderMark, 2);
      }
    } catch (...) {
      // A file that could not be prepared is not left half open.
      state.file.Close();
      throw;
    }
    state.bOpen = true;
    return true;
  } catch (...) {
    PrintCaught("TraceLog_Init", 64);
    return false;
  }
}

void TraceLog_Uninit() {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.bOpen) return;
  state.bOpen = false;
  try {
    state.file.Close();
  } catch (...) {
    PrintCaught("TraceLog_Uninit", 99);
  }
}

bool TraceLog_IsOpen() {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return state.bOpen;
}

HANDLE TraceLog_FileHandleForTest() {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return state.bOpen ? state.file.GetHandle() : nullptr;
}
