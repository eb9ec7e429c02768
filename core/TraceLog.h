// The trace log: every part of the daemon reports through these calls. A line
// is "[LEVEL][Function]message\n"; it goes to the debug output always and to
// the UTF-16LE log file (with its byte-order mark) when the TraceLog setting
// is 1. The bounded call cuts a line to 254 characters before its line feed.
#pragma once

#include <cstdarg>

#include "platform/win_types.h"

constexpr int TRACE_LEVEL_ERROR = 0;
constexpr int TRACE_LEVEL_WARN = 1;
constexpr int TRACE_LEVEL_INFO = 2;

// The tag of a level: "[ERROR]", "[WARN]", "[INFO]", or "" for other values.
const char* TraceLog_LevelTag(int nLevel);

// Formats a narrow printf format (the phone's dialect: "%S" is a wide string)
// and writes the line. pszFuncName may be null (no brackets). Every caller in
// the daemon passes bUnbounded = false and bNewline = true.
void TraceLog_Printf(int nLevel, const char* pszFuncName, bool bUnbounded, bool bNewline, const char* pszFormat, ...);

// The same with a UTF-16 format, in which "%s" takes a UTF-16 string.
void TraceLog_PrintfW(int nLevel, const char* pszFuncName, bool bUnbounded, bool bNewline, const WCHAR* pszFormat, ...);

// Writes a finished line of `nLength` units to the log file and the debug
// output (the latter in pieces of at most 240 units).
void TraceLog_Output(const WCHAR* pszLine, int nLength);

// Writes a finished zero-terminated line to the log file if it is open.
void TraceLog_Write(const WCHAR* pszLine);

// Flushes the log file if it is open.
void TraceLog_Flush();

// Opens "<Ostrid_Dir>\<file name>" when the TraceLog setting is exactly 1;
// true when the file is open afterwards. Truncate starts a fresh file.
bool TraceLog_Init(const WCHAR* pszFileName, bool bTruncate);

// Closes the log file if it is open; a second call does nothing.
void TraceLog_Uninit();

// True while the log file is open.
bool TraceLog_IsOpen();

// For tests: the log file's handle, or null while the log is closed (a test
// closes it behind the log's back to make the file calls fail).
HANDLE TraceLog_FileHandleForTest();
