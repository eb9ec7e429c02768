// The daemon's trace log file: "<Ostrid_Dir>\<file name>", UTF-16LE with its
// byte-order mark, written as the log's sink (core/TraceLog.h) while open.
// Lines still reach the debug output whether the file is open or not.
#pragma once

#include "platform/win_types.h"

// Opens "<Ostrid_Dir>\<file name>" when the TraceLog setting is exactly 1 and
// installs it as the log's sink; true when the file is open afterwards.
// Truncate starts a fresh file; otherwise lines are appended (an empty file
// gets its byte-order mark like a new one). Safe to call from any thread.
bool TraceLog_Init(const WCHAR* pszFileName, bool bTruncate);

// Removes the file from the log and closes it; a second call does nothing.
void TraceLog_Uninit();

// True while the log file is open.
bool TraceLog_IsOpen();

// For tests: the log file's handle, or null while the log is closed (a test
// closes it behind the log's back to make the file calls fail).
HANDLE TraceLog_FileHandleForTest();
