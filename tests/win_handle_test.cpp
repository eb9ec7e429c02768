// WinHandle: closes its handle exactly once, ignores "no handle", logs a
// failed close.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "tests/support/TestSupport.h"
#include "utils/WinHandle.h"

namespace {

class WinHandleTest : public ::testing::Test {
 protected:
  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
};

TEST_F(WinHandleTest, NoHandleMeansNothingToClose) {
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    WinHandle handle(none);
    handle.Close();
    EXPECT_EQ(handle.Get(), none);  // nothing was done
    handle.Close();
  }
  { WinHandle defaulted; }
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(WinHandleTest, ClosesOnceThenHoldsNothing) {
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WinHandle handle(hEvent);
  EXPECT_EQ(handle.Get(), hEvent);
  handle.Close();
  EXPECT_EQ(handle.Get(), nullptr);
  EXPECT_FALSE(CloseHandle(hEvent));  // really closed
  handle.Close();                     // nothing left to do
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(WinHandleTest, DestructorCloses) {
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  { WinHandle handle(hEvent); }
  EXPECT_FALSE(CloseHandle(hEvent));
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(WinHandleTest, FailedCloseIsLoggedOnceAndForgotten) {
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(hEvent));  // stale from now on
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hEvent)));
  {
    WinHandle handle(hEvent);
    handle.Close();
    EXPECT_EQ(handle.Get(), nullptr);
    handle.Close();
  }  // and the destructor has nothing to close either
  EXPECT_EQ(m_log.Text(), std::string("[ERROR][WinHandle::Close]CloseHandle(") + hex + ") failed, err=6\n");
}

}  // namespace
