// CEvent and OstridOnlySmsMsgEvent: creating or opening the named event,
// setting it for other processes, and the exact failure lines and codes.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "daemon/OstridOnlySmsMsgEvent.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_event.h"
#include "platform/threads.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Eventually;
using testsupport::NamedEventIsLive;
using testsupport::RunTool;
using testsupport::ToolPath;

class CEventTest : public ::testing::Test {
 protected:
  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
};

TEST_F(CEventTest, CreatesANamedEventNotSignalledAndSetsIt) {
  {
    CEvent event(u"Plain", true);
    EXPECT_EQ(RunTool({"event", "state", "Plain"}).out, "reset\n");
    event.SetEvent();
    EXPECT_EQ(RunTool({"event", "state", "Plain"}).out, "set\n");
    EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_OBJECT_0);  // manual reset
  }
  EXPECT_FALSE(NamedEventIsLive(u"Plain"));  // the destructor closed it
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(CEventTest, AutoResetEventIsConsumedByAWait) {
  CEvent event(u"Auto", false);
  event.SetEvent();
  EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_TIMEOUT);
}

TEST_F(CEventTest, OpensAnEventThisProcessHolds) {
  HANDLE hOther = CreateEventW(nullptr, TRUE, FALSE, u"Held");
  {
    CEvent event(u"Held", true);
    event.SetEvent();
  }
  EXPECT_EQ(WaitForSingleObject(hOther, 0), WAIT_OBJECT_0);
  CloseHandle(hOther);
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(CEventTest, CreationFailureLogsAndThrowsTheConvertedError) {
  const std::u16string tooLong(261, u'n');
  try {
    CEvent event(tooLong, true);
    FAIL() << "no exception";
  } catch (const HresultException& e) {
    EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x80070057u));
    EXPECT_EQ(e.getMessage(), u"[CEvent::CEvent]CreateEvent(" + tooLong + u") failed, err=87");
  }
  EXPECT_EQ(m_log.Text(), "[ERROR][CEvent::CEvent]CreateEvent(" + std::string(261, 'n') + ") failed, err=87\n");
}

TEST_F(CEventTest, UnusableDeviceRootFailsTheDaemonsEvent) {
  // A device root below a plain file cannot be made.
  std::string file = m_device.Root() + "/plain-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  setenv("OSTRID_DEVICE", (file + "/device").c_str(), 1);
  try {
    OstridOnlySmsMsgEvent event;
    FAIL() << "no exception";
  } catch (const HresultException& e) {
    EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x80070003u));
    EXPECT_EQ(testsupport::ToUtf8(e.getMessage()), "[CEvent::CEvent]CreateEvent(OstridOnlySmsMsgEvent) failed, err=3");
  }
  setenv("OSTRID_DEVICE", m_device.Root().c_str(), 1);
  EXPECT_EQ(m_log.Text(), "[ERROR][CEvent::CEvent]CreateEvent(OstridOnlySmsMsgEvent) failed, err=3\n");
}

TEST_F(CEventTest, FailedSetAndCloseAreLoggedNotThrown) {
  auto event = std::make_unique<CEvent>(u"Broken", true);
  ASSERT_TRUE(CloseHandle(event->GetHandle()));  // behind its back
  event->SetEvent();
  event.reset();
  EXPECT_EQ(m_log.Text(),
            "[ERROR][CEvent::SetEvent]SetEvent(Broken) failed, err=6\n"
            "[ERROR][CEvent::~CEvent]CloseHandle(Broken) failed, err=6\n");
}

TEST_F(CEventTest, SetFromManyThreadsAtOnce) {
  CEvent event(u"Busy", false);
  struct Setter {
    CEvent* pEvent;
    static DWORD Run(void* p) {
      for (int i = 0; i < 200; ++i) static_cast<Setter*>(p)->pEvent->SetEvent();
      return 0;
    }
  } setter{&event};
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(CreateThread(nullptr, 0, Setter::Run, &setter, 0, nullptr));
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_TIMEOUT);  // one signal, however many sets
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(CEventTest, DaemonsEventOpensTheOneAnotherProcessHolds) {
  BackgroundProcess waiter(ToolPath(), {"event", "wait", "OstridOnlySmsMsgEvent", "--timeout", "60"});
  ASSERT_TRUE(Eventually([] { return NamedEventIsLive(u"OstridOnlySmsMsgEvent"); }));
  OstridOnlySmsMsgEvent event;
  // Opened, so the tool's waiter sees our set.
  event.SetEvent();
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(RunTool({"event", "state", "OstridOnlySmsMsgEvent"}).out, "set\n");
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(CEventTest, DaemonsEventIsManualResetAndStaysSet) {
  OstridOnlySmsMsgEvent event;
  EXPECT_EQ(RunTool({"event", "state", "OstridOnlySmsMsgEvent"}).out, "reset\n");
  event.SetEvent();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RunTool({"event", "wait", "OstridOnlySmsMsgEvent", "--timeout", "5"}).exitStatus, 0);
  }
  EXPECT_EQ(RunTool({"event", "state", "OstridOnlySmsMsgEvent"}).out, "set\n");
  // A waiting process may reset it.
  EXPECT_EQ(RunTool({"event", "reset", "OstridOnlySmsMsgEvent"}).exitStatus, 0);
  EXPECT_EQ(WaitForSingleObject(event.GetHandle(), 0), WAIT_TIMEOUT);
}

}  // namespace
