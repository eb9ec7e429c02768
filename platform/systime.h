// Calendar time in the phone's calling convention: SYSTEMTIME fields and
// FILETIME ticks (100 ns since 1601-01-01 00:00 UTC), proleptic Gregorian
// calendar, no leap seconds, no time zones.
#pragma once

#include "platform/win_types.h"

// Converts a SYSTEMTIME to ticks. wDayOfWeek is ignored. Fails (FALSE, with
// ERROR_INVALID_PARAMETER) for a null argument or a field out of range: year
// outside 1601..30827, month outside 1..12, a day the month does not have,
// hour above 23, minute or second above 59, milliseconds above 999.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);

// Converts ticks (below 0x8000000000000000) to a SYSTEMTIME, day of week
// included. Fails (FALSE, with ERROR_INVALID_PARAMETER) for a null argument
// or ticks out of range.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);

// The current time in UTC.
void GetSystemTime(SYSTEMTIME* lpSystemTime);
