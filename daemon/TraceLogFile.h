// The daemon's trace log file: "<Ostrid_Dir>\<file name>", UTF-16LE with its
// byte-order mark, written as the log's sink (core/TraceLog.h) while open.
// Lines still reach the debug output whether the file is open or not.
//
// Durability: each line reaches the kernel with one write as it is logged, so
// it survives a crash of the daemon. Bringing it to the disk as well is left
// to a background thread of the file: after an ERROR line it flushes the file
// (FlushFileBuffers), at most once per kTraceLogSyncInterval, so no caller of
// the log waits for the disk; closing the file flushes whatever was written
// since. A flush that fails is reported once, by one ERROR line that asks for
// no further flush.
//
// Size: the file never grows beyond the TraceLogMaxBytes setting. The first
// line that would take it, with the closing line, past the limit is replaced
// by the closing line (kTraceLogLimitFormat, also sent to the debug output);
// after it nothing more is written to the file until it is opened again. A
// limit too small for the byte-order mark and the closing line still gets
// both.
#pragma once

#include <chrono>

#include "platform/win_types.h"

// The DWORD setting under HKCU\Software\Ostrid that bounds the file in bytes,
// read when the file is opened; absent, malformed or 0: the default.
inline constexpr const WCHAR* kTraceLogMaxBytesSetting = u"TraceLogMaxBytes";
inline constexpr DWORD kTraceLogDefaultMaxBytes = 16u * 1024u * 1024u;

// The closing line's message, with the limit in bytes for %u; the line is
// "[WARN][TraceLog_Write]" and this message and a line feed.
inline constexpr const char* kTraceLogLimitFunction = "TraceLog_Write";
inline constexpr const char* kTraceLogLimitFormat =
    "trace log reached its limit of %u bytes (TraceLogMaxBytes); further lines go to the debug output only";

// The least time between two flushes that ERROR lines ask for.
inline constexpr std::chrono::milliseconds kTraceLogSyncInterval{1000};

// Opens "<Ostrid_Dir>\<file name>" when the TraceLog setting is exactly 1 and
// installs it as the log's sink; true when the file is open afterwards. First
// it turns the SmsEvent lines (daemon/SmsEventLog.h) on or off by the setting
// TraceLogSmsEvents, whatever becomes of the file.
// Truncate starts a fresh file; otherwise lines are appended (an empty file
// gets its byte-order mark like a new one), and the old contents count
// towards the limit. Safe to call from any thread.
bool TraceLog_Init(const WCHAR* pszFileName, bool bTruncate);

// Removes the file from the log, flushes what was written since the last
// flush, and closes it; a second call does nothing.
void TraceLog_Uninit();

// True while the log file is open.
bool TraceLog_IsOpen();

// For tests: the log file's handle, or null while the log is closed (a test
// closes it behind the log's back to make the file calls fail).
HANDLE TraceLog_FileHandleForTest();
