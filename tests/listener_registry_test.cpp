// The SMS listener registry: adding, finding and removing listeners, the
// liveness of a listener's VM window, and the messages discarded with it.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "platform/window.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::TestWindow;

void StoreText(MsgStore& store, INT nPort) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nPort;
  pMsg->m_strText = u"Hi";
  bool bComplete = false;
  ASSERT_GE(store.AddMsg(pMsg, bComplete), 0);
}

class ListenerRegistryTest : public ::testing::Test {
 protected:
  testsupport::TempDevice m_device;
  MsgStore m_store;
  ListenerRegistry m_registry;
};

TEST_F(ListenerRegistryTest, PortWithoutListenerFindsNone) {
  TestWindow window;  // alive, so that the search for 5000 passes it by
  EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr);
  m_registry.AddListener(std::make_unique<SmsListener>(5001, window.Get(), m_store));
  EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr);
  ASSERT_NE(m_registry.FindListenerByPort(5001), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5001)->m_nPort, 5001);
}

TEST_F(ListenerRegistryTest, FirstAddedListenerOfAPortIsFound) {
  m_registry.AddListener(std::make_unique<SmsListener>(5000, DwordToHwnd(1), m_store));
  m_registry.AddListener(std::make_unique<SmsListener>(5000, DwordToHwnd(2), m_store));
  EXPECT_EQ(HandleToDword(m_registry.FindListenerByPort(5000)->m_hVmWnd), 1u);
  m_registry.RemoveListener(m_registry.FindListenerByPort(5000));
  EXPECT_EQ(HandleToDword(m_registry.FindListenerByPort(5000)->m_hVmWnd), 2u);
}

TEST_F(ListenerRegistryTest, OpenerIsAliveExactlyWhileItsWindowExists) {
  TestWindow window;
  SmsListener listener(5000, window.Get(), m_store);
  EXPECT_TRUE(listener.IsOpenerAlive());
  window.Destroy();
  EXPECT_FALSE(listener.IsOpenerAlive());
  EXPECT_FALSE(SmsListener(5000, nullptr, m_store).IsOpenerAlive());
  EXPECT_FALSE(SmsListener(5000, DwordToHwnd(0x12345678), m_store).IsOpenerAlive());
}

TEST_F(ListenerRegistryTest, OpenCloseOpenDiscardsTheMessagesOfTheClose) {
  TestWindow window;
  m_registry.AddListener(std::make_unique<SmsListener>(5000, window.Get(), m_store));
  StoreText(m_store, 5000);
  StoreText(m_store, 5000);
  StoreText(m_store, 6000);

  m_registry.RemoveListener(m_registry.FindListenerByPort(5000));
  EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(6000), 2);

  m_registry.AddListener(std::make_unique<SmsListener>(5000, window.Get(), m_store));
  ASSERT_NE(m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_TRUE(m_registry.FindListenerByPort(5000)->IsOpenerAlive());
}

TEST_F(ListenerRegistryTest, DeadWindowsListenerIsRemovedWithItsMessages) {
  TestWindow window;
  m_registry.AddListener(std::make_unique<SmsListener>(5000, window.Get(), m_store));
  StoreText(m_store, 5000);
  window.Destroy();

  // What the open command and the receiving side do with such a listener.
  {
    ListenerRegistry::Guard guard(m_registry);
    SmsListener* pListener = m_registry.FindListenerByPort(5000);
    ASSERT_NE(pListener, nullptr);
    EXPECT_FALSE(pListener->IsOpenerAlive());
    m_registry.RemoveListener(pListener);
  }
  EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
}

TEST_F(ListenerRegistryTest, ASearchRemovesTheDeadListenersItPassesWithTheirMessages) {
  TestWindow live;
  TestWindow gone;
  m_registry.AddListener(std::make_unique<SmsListener>(5001, gone.Get(), m_store));
  m_registry.AddListener(std::make_unique<SmsListener>(5002, live.Get(), m_store));
  m_registry.AddListener(std::make_unique<SmsListener>(5003, nullptr, m_store));
  for (INT nPort : {5001, 5002, 5003}) StoreText(m_store, nPort);
  gone.Destroy();

  // The search for 5002 passes 5001 (dead: removed) and stops at 5002.
  SmsListener* pLive = m_registry.FindListenerByPort(5002);
  ASSERT_NE(pLive, nullptr);
  EXPECT_EQ(pLive->m_hVmWnd, live.Get());
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5001), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5002), 1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5003), 2) << "listeners after the one found are not looked at";

  // The listener found is the caller's to judge, dead or alive.
  SmsListener* pDead = m_registry.FindListenerByPort(5003);
  ASSERT_NE(pDead, nullptr);
  EXPECT_FALSE(pDead->IsOpenerAlive());

  // A search that finds nothing passes them all.
  EXPECT_EQ(m_registry.FindListenerByPort(6000), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5003), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5001), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5002), pLive);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5003), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5002), 1);
}

TEST_F(ListenerRegistryTest, RemovingAListenerThatIsNotRegisteredDoesNothing) {
  StoreText(m_store, 5000);
  SmsListener stranger(5000, nullptr, m_store);
  m_registry.RemoveListener(&stranger);
  m_registry.RemoveListener(nullptr);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 0);
}

TEST_F(ListenerRegistryTest, LockHeldAcrossFindAndRemoveKeepsOthersOut) {
  m_registry.AddListener(std::make_unique<SmsListener>(5000, nullptr, m_store));
  m_registry.Lock();
  SmsListener* pListener = m_registry.FindListenerByPort(5000);
  std::thread other([&] { EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr); });
  m_registry.RemoveListener(pListener);
  m_registry.Unlock();
  other.join();
}

}  // namespace
