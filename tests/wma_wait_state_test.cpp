// The test-kit wait state: arming a wait, waking it with a store index, and
// the signals that must not wake it.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/WmaSmsNciData.h"
#include "platform/handles.h"

namespace {

constexpr DWORD kShortWaitMs = 50;

TEST(WmaSmsNciData, StartsIdle) {
  WmaSmsNciData data;
  EXPECT_NE(data.m_hEvent, nullptr);
  EXPECT_EQ(data.m_nWaitPort, -1);
  EXPECT_EQ(data.m_nMsgIndex, -1);
}

TEST(WmaSmsNciData, WaitWithoutMessageReturnsWithNoIndex) {
  WmaSmsNciData data;
  data.WaitForEvent(5000, kShortWaitMs);
  EXPECT_EQ(data.m_nMsgIndex, -1);
  EXPECT_EQ(data.m_nWaitPort, 5000);
}

TEST(WmaSmsNciData, MessageForTheWaitedPortEndsTheWaitWithItsIndex) {
  WmaSmsNciData data;
  std::thread signaller([&] {
    while (data.m_nWaitPort != 5000) std::this_thread::yield();
    EXPECT_FALSE(data.Signal(5001, 3));
    EXPECT_TRUE(data.Signal(5000, 7));
  });
  data.WaitForEvent(5000);
  signaller.join();
  EXPECT_EQ(data.m_nMsgIndex, 7);
}

TEST(WmaSmsNciData, MessageForAnotherPortLeavesTheWaitArmedAndTheEventClear) {
  WmaSmsNciData data;
  data.m_nWaitPort = 5000;
  EXPECT_FALSE(data.Signal(6000, 1));
  EXPECT_EQ(WaitForSingleObject(data.m_hEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(data.m_nMsgIndex, -1);
}

TEST(WmaSmsNciData, MessageWhileIdleIsNotSeenByALaterWait) {
  WmaSmsNciData data;
  EXPECT_FALSE(data.Signal(5000, 2));
  EXPECT_FALSE(data.Signal(-1, 2));
  data.WaitForEvent(5000, kShortWaitMs);
  EXPECT_EQ(data.m_nMsgIndex, -1);
}

TEST(WmaSmsNciData, ASignalLeftFromAnEarlierWaitIsResetByTheNext) {
  WmaSmsNciData data;
  data.m_nWaitPort = 5000;
  ASSERT_TRUE(data.Signal(5000, 4));  // nobody consumed it
  data.m_nWaitPort = -1;
  data.m_nMsgIndex = -1;
  data.WaitForEvent(5000, kShortWaitMs);
  EXPECT_EQ(data.m_nMsgIndex, -1);
}

// A waiter that has gone ends its wait long before the time limit; one
// that stays is left waiting for the message.
TEST(WmaSmsNciData, AWaiterThatHasGoneEndsItsWait) {
  WmaSmsNciData data;
  std::atomic<int> nAsked{0};
  data.WaitForEvent(5000, WmaSmsNciData::kWaitMilliseconds, [&] { return ++nAsked == 3; });
  EXPECT_EQ(nAsked, 3);
  EXPECT_EQ(data.m_nMsgIndex, -1);
  // The caller puts the fields back, as after every wait: else the signaller
  // below could signal the ended wait before the next one is armed.
  data.m_nWaitPort.store(-1);

  std::thread signaller([&] {
    while (data.m_nWaitPort != 5000) std::this_thread::yield();
    EXPECT_TRUE(data.Signal(5000, 7));
  });
  data.WaitForEvent(5000, WmaSmsNciData::kWaitMilliseconds, [] { return false; });
  signaller.join();
  EXPECT_EQ(data.m_nMsgIndex, 7);
}

}  // namespace
