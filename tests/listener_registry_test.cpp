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

TEST_F(ListenerRegistryTest, EachSearchProbesTheNextListenerAndRemovesItWhenDead) {
  TestWindow live;
  TestWindow gone;
  m_registry.AddListener(std::make_unique<SmsListener>(5001, gone.Get(), m_store));
  m_registry.AddListener(std::make_unique<SmsListener>(5002, live.Get(), m_store));
  m_registry.AddListener(std::make_unique<SmsListener>(5003, nullptr, m_store));
  for (INT nPort : {5001, 5002, 5003}) StoreText(m_store, nPort);
  gone.Destroy();

  // The search for 5002 probes 5001 (dead: removed).
  SmsListener* pLive = m_registry.FindListenerByPort(5002);
  ASSERT_NE(pLive, nullptr);
  EXPECT_EQ(pLive->m_hVmWnd, live.Get());
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5001), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5002), 1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5003), 2) << "one listener is probed a search";

  // The next probes 5002 (alive); the listener found is the caller's to
  // judge, dead or alive.
  SmsListener* pDead = m_registry.FindListenerByPort(5003);
  ASSERT_NE(pDead, nullptr);
  EXPECT_FALSE(pDead->IsOpenerAlive());

  // The next probes 5003 (dead: removed), then the probes start over.
  EXPECT_EQ(m_registry.FindListenerByPort(6000), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5003), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5001), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5002), pLive);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5003), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5002), 1);
}

// A listener whose window probes are counted.
class CountingListener : public SmsListener {
 public:
  CountingListener(INT nPort, MsgStore& store, int& nProbes, bool bAlive = true)
      : SmsListener(nPort, nullptr, store), m_nProbes(nProbes), m_bAlive(bAlive) {}
  bool IsOpenerAlive() const override {
    ++m_nProbes;
    return m_bAlive;
  }

 private:
  int& m_nProbes;
  bool m_bAlive;
};

// However many listeners there are, a search finds its port through the
// index and probes one window at most; the dead are still cleared, one a
// search, and a port's own listeners are never probed by its search.
TEST_F(ListenerRegistryTest, ASearchProbesOneWindowAmongThousands) {
  constexpr INT kListeners = 5000;
  int nProbes = 0;
  for (INT nPort = 0; nPort < kListeners; ++nPort) {
    m_registry.AddListener(std::make_unique<CountingListener>(nPort, m_store, nProbes, nPort % 2 == 0));
  }
  for (INT nPort : {kListeners - 1, 0, kListeners / 2, kListeners + 1}) {
    SCOPED_TRACE(nPort);
    nProbes = 0;
    SmsListener* pFound = m_registry.FindListenerByPort(nPort);
    EXPECT_LE(nProbes, 1);
    if (nPort < kListeners) {
      ASSERT_NE(pFound, nullptr);
      EXPECT_EQ(pFound->m_nPort, nPort);
    } else {
      EXPECT_EQ(pFound, nullptr);
    }
  }
  // A full round of searches for a port of its own removes every dead one.
  for (INT i = 0; i < 2 * kListeners; ++i) m_registry.FindListenerByPort(0);
  for (INT nPort : {1, 3, kListeners - 1}) EXPECT_EQ(m_registry.FindListenerByPort(nPort), nullptr) << nPort;
  for (INT nPort : {2, 4, kListeners - 2}) EXPECT_NE(m_registry.FindListenerByPort(nPort), nullptr) << nPort;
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
