// Calendar time: known instants in both directions, the 1970 epoch the
// daemon's time stamps count from, leap days, and refused fields.
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/systime.h"

namespace {

std::uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

struct KnownTime {
  SYSTEMTIME st;  // with its day of week
  std::uint64_t ticks;
};

TEST(SysTime, KnownInstantsBothWays) {
  const KnownTime kCases[] = {
      // year, month, day of week, day, hour, minute, second, ms
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2009, 6, 1, 1, 0, 0, 0, 0}, 116444736000000000ull + 1243814400000ull * 10000},
      {{2000, 2, 2, 29, 23, 59, 59, 999}, 116444736000000000ull + 951868799999ull * 10000},
      {{2024, 12, 2, 31, 12, 30, 15, 250}, 116444736000000000ull + 1735648215250ull * 10000},
  };
  for (const KnownTime& c : kCases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    EXPECT_EQ(Ticks(ft), c.ticks) << c.st.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek) << c.st.wYear;
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
}

TEST(SysTime, OutOfRangeFieldsAreRefused) {
  const SYSTEMTIME kBad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 0, 0, 1, 0, 0, 0, 0},   {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 60, 0, 0},  {2024, 1, 0, 1, 0, 0, 60, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000},
      {2024, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : kBad) {
    FILETIME ft{7, 7};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &huge));
}

TEST(SysTime, NowIsAfter2020) {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2020);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
}

}  // namespace
