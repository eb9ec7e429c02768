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
#include <ctime>
#include <string>
#include <string_view>

#include "core/FormatString.h"
#include "platform/annotated_mutex.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace {

constexpr int kBufferUnits = 256;
constexpr int kDebugPieceUnits = 240;

struct LogState {
  platform::RecursiveMutex mutex;
  char szMessage[kBufferUnits] OSTRID_GUARDED_BY(mutex) = {};
  WCHAR wszMessage[kBufferUnits] OSTRID_GUARDED_BY(mutex) = {};
  WCHAR wszLine[kBufferUnits] OSTRID_GUARDED_BY(mutex) = {};
  WCHAR wszDebug[kTraceLogStampUnits + kBufferUnits] OSTRID_GUARDED_BY(mutex) = {};
  TraceSink* pSink OSTRID_GUARDED_BY(mutex) = nullptr;
};

LogState& State() {
  static LogState* const pState = new LogState;
  return *pState;
}

// What the calling thread is doing with the sink.
enum class SinkUse { kNone, kWriting, kFlushing };
thread_local SinkUse t_sinkUse = SinkUse::kNone;

class SinkUseScope {
 public:
  explicit SinkUseScope(SinkUse use) : m_previous(t_sinkUse) { t_sinkUse = use; }
  ~SinkUseScope() { t_sinkUse = m_previous; }
  SinkUseScope(const SinkUseScope&) = delete;
  SinkUseScope& operator=(const SinkUseScope&) = delete;

 private:
  SinkUse m_previous;
};

// Appends the narrow text to a fixed line, byte by byte, up to its capacity.
void AppendNarrow(WCHAR* pLine, int nCapacity, int& nLength, const char* psz) {
  for (; *psz != '\0' && nLength < nCapacity; ++psz) pLine[nLength++] = static_cast<unsigned char>(*psz);
}

void AppendWide(WCHAR* pLine, int nCapacity, int& nLength, const WCHAR* psz) {
  for (; *psz != 0 && nLength < nCapacity; ++psz) pLine[nLength++] = *psz;
}

// Widens narrow text byte by byte.
void WidenAppend(std::u16string& strDest, std::string_view text) {
  for (char c : text) strDest.push_back(static_cast<unsigned char>(c));
}

int LengthOf(const WCHAR* psz) {
  int n = 0;
  while (psz[n] != 0) ++n;
  return n;
}

// Prints nLength units of UTF-16 text to the console as UTF-8, without
// allocating (an unpaired surrogate prints as U+FFFD).
void PrintUtf16(const WCHAR* pText, int nLength) {
  for (int i = 0; i < nLength;) {
    std::size_t consumed = 0;
    char32_t cp = platform::DecodeUtf16At(pText + i, static_cast<std::size_t>(nLength - i), &consumed);
    char bytes[platform::kMaxUtf8Bytes];
    std::size_t n = platform::EncodeUtf8(cp, bytes);
    for (std::size_t k = 0; k < n; ++k) std::putchar(static_cast<unsigned char>(bytes[k]));
    i += static_cast<int>(consumed);
  }
}

// Writes nLength units to the sink if one is installed. A failing write is
// reported on the console and logging goes on.
void WriteUnits(const WCHAR* pLine, int nLength) {
  LogState& state = State();
  platform::RecursiveMutexLock lock(&state.mutex);
  if (state.pSink == nullptr || t_sinkUse == SinkUse::kWriting || nLength <= 0) return;
  SinkUseScope scope(SinkUse::kWriting);
  try {
    state.pSink->Write(pLine, nLength);
  } catch (...) {
    std::printf("OstridSmsMsgFilter catch exception: (");
    PrintUtf16(pLine, nLength);
    std::printf(")");
    std::fflush(stdout);
  }
}

// Writes the debug output's time stamp for now into pStamp (kTraceLogStampUnits
// units, no terminator), without allocating.
void FormatStamp(WCHAR* pStamp) {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm local{};
  const std::time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) local = std::tm{};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d ", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100, local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100,
                local.tm_sec % 100, static_cast<int>(now.tv_nsec / 1000000) % 1000);
  for (int i = 0; i < kTraceLogStampUnits; ++i) pStamp[i] = static_cast<unsigned char>(text[i]);
}

// Sends a line to the debug output, in zero-terminated pieces of at most 240
// units of the line; the first piece begins with the time stamp.
void OutputDebugPieces(const WCHAR* pLine, int nLength) {
  WCHAR piece[kTraceLogStampUnits + kDebugPieceUnits + 1];
  FormatStamp(piece);
  int nPrefix = kTraceLogStampUnits;
  for (int nStart = 0; nStart < nLength; nStart += kDebugPieceUnits) {
    int nPiece = nLength - nStart < kDebugPieceUnits ? nLength - nStart : kDebugPieceUnits;
    std::memcpy(piece + nPrefix, pLine + nStart, static_cast<std::size_t>(nPiece) * sizeof(WCHAR));
    piece[nPrefix + nPiece] = 0;
    OutputDebugStringW(piece);
    nPrefix = 0;
  }
}

// The bounded call's steps 3 to 5, on the message already in
// state.wszMessage; the caller holds the log mutex.
void ComposeAndEmitBounded(LogState& state, int nLevel, const char* pszFuncName, bool bNewline)
    OSTRID_REQUIRES(state.mutex) {
  const int nEnding = bNewline ? 2 : 1;
  const int nCapacity = kBufferUnits - nEnding;
  int nLength = 0;
  AppendNarrow(state.wszLine, nCapacity, nLength, TraceLog_LevelTag(nLevel));
  if (pszFuncName != nullptr) {
    AppendNarrow(state.wszLine, nCapacity, nLength, "[");
    AppendNarrow(state.wszLine, nCapacity, nLength, pszFuncName);
    AppendNarrow(state.wszLine, nCapacity, nLength, "]");
  }
  AppendWide(state.wszLine, nCapacity, nLength, state.wszMessage);
  if (bNewline) state.wszLine[nLength++] = u'\n';
  state.wszLine[nLength] = 0;

  // A bounded line (at most 255 units) goes out whole with its time stamp,
  // in one write, so lines of several processes sharing standard error never
  // interleave.
  FormatStamp(state.wszDebug);
  std::memcpy(state.wszDebug + kTraceLogStampUnits, state.wszLine,
              static_cast<std::size_t>(nLength + 1) * sizeof(WCHAR));
  OutputDebugStringW(state.wszDebug);
  WriteUnits(state.wszLine, nLength);
}

// The bounded call: under the log mutex, fill(narrow, wide) puts the message
// into the wide buffer (using the narrow one on the way if it likes) and the
// line goes out; an ERROR line is flushed after.
template <class Fill>
void EmitBounded(int nLevel, const char* pszFuncName, bool bNewline, Fill fill) {
  LogState& state = State();
  {
    platform::RecursiveMutexLock lock(&state.mutex);
    fill(state.szMessage, state.wszMessage);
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

}  // namespace

void TraceLog_PrintCaught(const char* pszFunction, long nLine) {
  std::printf("OstridSmsMsgFilter catch exception: (%s): line(%ld)", pszFunction, nLine);
  std::fflush(stdout);
}

TraceSink* TraceLog_SetSink(TraceSink* pSink) {
  LogState& state = State();
  platform::RecursiveMutexLock lock(&state.mutex);
  TraceSink* pPrevious = state.pSink;
  state.pSink = pSink;
  return pPrevious;
}

const char* TraceLog_LevelTag(int nLevel) {
  switch (nLevel) {
    case TRACE_LEVEL_ERROR: return "[ERROR]";
    case TRACE_LEVEL_WARN: return "[WARN]";
    case TRACE_LEVEL_INFO: return "[INFO]";
    default: return "";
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
      EmitBounded(nLevel, pszFuncName, bNewline, [&](char* pszNarrow, WCHAR* pszWide) {
        FormatBoundedA(pszNarrow, kBufferUnits, pszFormat, args);
        int i = 0;
        for (; i < kBufferUnits - 1 && pszNarrow[i] != '\0'; ++i) pszWide[i] = static_cast<unsigned char>(pszNarrow[i]);
        pszWide[i] = 0;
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
                  [&](char*, WCHAR* pszWide) { FormatBoundedW(pszWide, kBufferUnits, pszFormat, args); });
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

void TraceLog_OutputDebug(const WCHAR* pszLine, int nLength) {
  if (pszLine == nullptr || nLength <= 0) return;
  OutputDebugPieces(pszLine, nLength);
}

void TraceLog_Write(const WCHAR* pszLine) {
  if (pszLine == nullptr) return;
  WriteUnits(pszLine, LengthOf(pszLine));
}

void TraceLog_Flush() {
  LogState& state = State();
  platform::RecursiveMutexLock lock(&state.mutex);
  if (state.pSink == nullptr || t_sinkUse != SinkUse::kNone) return;
  SinkUseScope scope(SinkUse::kFlushing);
  try {
    state.pSink->Flush();
  } catch (...) {
    // Flush reports its failure itself and does not throw; nothing else may
    // leave a log call.
  }
}
