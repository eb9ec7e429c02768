// The trace log's front end: every part of the system reports through these
// calls. A line is "[LEVEL][Function]message\n"; it goes to the debug output
// always and to the installed sink, if any (the daemon installs its log file,
// see daemon/TraceLogFile.h). The bounded call cuts a line to 254 characters
// before its line feed and allocates nothing.
//
// On the debug output every line begins with the local time it was written,
// "YYYY-MM-DDTHH:MM:SS.mmm " (kTraceLogStampUnits characters, the last a
// blank); the sink gets the line alone.
//
// Sink contract: one sink at a time; every call to it is made under the log
// mutex, so it sees one line at a time. A sink may itself log (a failing file
// reports its error): such a nested line still reaches the debug output, but
// it is not written to the sink while the sink is writing, and a nested flush
// is skipped while the sink is writing or flushing, so a failing sink can
// never recurse into itself. An exception leaving the sink's Write is caught:
// the line is printed on the console instead, and logging goes on.
#pragma once

#include <cstdarg>

#include "platform/win_types.h"

constexpr int TRACE_LEVEL_ERROR = 0;
constexpr int TRACE_LEVEL_WARN = 1;
constexpr int TRACE_LEVEL_INFO = 2;

// The length of the debug output's time stamp, its blank included.
constexpr int kTraceLogStampUnits = 24;

// Where finished lines go besides the debug output.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Writes nLength (> 0) units of finished text; may throw.
  virtual void Write(const WCHAR* pUnits, int nLength) = 0;
  // Called after each ERROR line: asks that what was written reach storage.
  // Write has already handed the line to the system (it survives a crash of
  // the process), so a sink may do this later; it must not keep the caller
  // waiting for the disk. Reports its own failure and does not throw.
  virtual void Flush() = 0;
};

// Installs pSink (null: none) and returns the sink it replaces. When it
// returns, no call into the replaced sink is running or will start, so the
// caller may then close it. REQUIRES: pSink outlives its installation.
TraceSink* TraceLog_SetSink(TraceSink* pSink);

// The tag of a level: "[ERROR]", "[WARN]", "[INFO]", or "" for other values.
const char* TraceLog_LevelTag(int nLevel);

// Formats a narrow printf format (the phone's dialect: "%S" is a wide string)
// and writes the line. pszFuncName may be null (no brackets). Every caller in
// the daemon passes bUnbounded = false and bNewline = true.
void TraceLog_Printf(int nLevel, const char* pszFuncName, bool bUnbounded, bool bNewline, const char* pszFormat, ...);

// The same with a UTF-16 format, in which "%s" takes a UTF-16 string.
void TraceLog_PrintfW(int nLevel, const char* pszFuncName, bool bUnbounded, bool bNewline, const WCHAR* pszFormat, ...);

// Writes a finished line of `nLength` units to the sink and the debug output
// (the latter in pieces of at most 240 units).
void TraceLog_Output(const WCHAR* pszLine, int nLength);

// Sends a finished line of `nLength` units to the debug output only, with
// its time stamp, as TraceLog_Output does.
void TraceLog_OutputDebug(const WCHAR* pszLine, int nLength);

// Writes a finished zero-terminated line to the sink, if one is installed.
void TraceLog_Write(const WCHAR* pszLine);

// Flushes the sink, if one is installed.
void TraceLog_Flush();

// Prints "OstridSmsMsgFilter catch exception: (<function>): line(<line>)" on
// the console: the last resort of the log's own set-up and tear-down.
void TraceLog_PrintCaught(const char* pszFunction, long nLine);
