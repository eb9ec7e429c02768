// The receiving side's last step, and the three steps together, on a handler
// over fakes (tests/support/ReceiveTestSupport.h), a store in memory and a
// wait state of the test's own: what is stored, recorded, removed and logged,
// and which services are asked, in which order. No daemon object is involved.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/MsgStore.h"
#include "daemon/ReceiveDecide.h"
#include "daemon/RilMsgHandler.h"
#include "platform/threads.h"
#include "tests/support/ReceiveTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::kJune2009;
using testsupport::kPortHeader;
using testsupport::ReceiveJournal;
using testsupport::Record;

// Drives RilMsgHandler and compares four traces of each message: the journal of service calls, the
// store's slots, the recorded timestamps and the captured log. One fixture holds the temporary
// device, the log capture and the fakes, and both suites build on it. The first suite hands Act a
// ready-made decision, so the fakes' answers must be set before the call. The second calls Survey
// alone, then sends raw records through NotifyCallback, where decoding, survey, decision and act
// follow one another. Journal and log are compared whole, so an extra, missing or reordered entry
// fails a case.
const std::string kFullLine =
    "[ERROR][RilMsgHandler::ComposeMessage]ERROR: AddMsg(nDstPort=5000) failed, the message store is full, message "
    "refused\n";

// A message for port 5000 from +4471234567: whole, or the first of two
// segments.
SmsMsg Message(bool bSegment) {
  SmsMsg msg;
  msg.m_nDstPort = 5000;
  msg.m_nSrcPort = 50000;
  msg.m_llTimestamp = kJune2009;
  msg.m_strAddress = u"+4471234567";
  msg.m_strText = u"Hi";
  // Part 1 of 2 with an 8-bit reference. No test here supplies part 2, so a stored segment stays
  // waiting. Without these fields the message counts as whole.
  if (bSegment) {
    msg.m_wRefNum = 42;
    msg.m_cRefNumBits = 8;
    msg.m_cMaxNum = 2;
    msg.m_cSeqNum = 1;
  }
  return msg;
}

// Not derived from ::testing::Test itself, so that each suite can add either Test or TestWithParam
// as its one gtest base.
class ReceiveSideTest {
 protected:
  // The slots holding a message (whole or waiting) for port 5000.
  int StoredFor5000() {
    int nCount = 0;
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      // The cast gives null for a null pointer as well as for a message of another type, so
      // neither is counted. The port check keeps FillStore's default messages out of the count.
      const auto* pMsg = dynamic_cast<const SmsMsg*>(m_side.store.GetMsg(i));
      if (pMsg != nullptr && pMsg->m_nDstPort == 5000) ++nCount;
    }
    return nCount;
  }
  void FillStore() {
    // Needs an empty store: each insert must land in slot i, counting up from 0. A failed ASSERT
    // leaves only this helper, not the test that called it.
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      std::unique_ptr<GenericMsg> pFiller = std::make_unique<SmsMsg>();
      ASSERT_EQ(m_side.store.InsertMsg(pFiller), i);
    }
  }

  // Members are built in this order and destroyed in reverse, so the device and the log capture
  // exist before the fakes and outlive them.
  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  testsupport::FakeReceiveSide m_side;
};

// ---- Act -------------------------------------------------------------------------------

struct ActCase {
  // Also becomes the test's name through the generator at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* pszName;
  ReceiveFate fate;
  bool bNotifyListener;
  bool bSegment;
  bool bStoreFull;
  bool bLaunches;  // the push launch starts the VM
  bool bKitWaits;  // a test kit waits on port 5000
  bool bNotifies;  // the listener's post goes through
  // What is expected.
  ReceiveJournal journal;
  // Whether the message is still in the store after Act. It can be stored and logged as such, then
  // removed again when no delivery succeeds.
  bool bStays;
  // Independent of bStays: a kDropRecorded message leaves its timestamp behind without ever being
  // stored, while one that was stored and then removed leaves none.
  bool bRecorded;
  bool bWoken;
  std::string log;
};

// gtest finds this by argument-dependent lookup and prints the name; otherwise it would dump the
// struct's bytes.
void PrintTo(const ActCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ReceiveActTest : public ReceiveSideTest, public ::testing::TestWithParam<ActCase> {};

// Decision is carried out.
TEST_P(ReceiveActTest, Acts) {
  const ActCase& c = GetParam();
  // Must come before Act, so that the message finds no free slot.
  if (c.bStoreFull) FillStore();
  m_side.push.m_bLaunches = c.bLaunches;
  m_side.listeners.m_bNotifies = c.bNotifies;
  if (c.bKitWaits) m_side.testKitWait.m_nWaitPort = 5000;

  // The reason "test" turns up in the stored and dropped lines. No sender kind is given here, so
  // the decision keeps its default.
  m_side.handler.Act(Message(c.bSegment), ReceiveDecision{c.fate, c.bNotifyListener, "test"});

  EXPECT_EQ(m_side.journal, c.journal);
  EXPECT_EQ(StoredFor5000(), c.bStays ? 1 : 0);
  EXPECT_EQ(m_side.store.IsTimestampRecorded(kJune2009), c.bRecorded);
  // A timeout of 0 polls the event: WAIT_OBJECT_0 means that Act has already signalled the kit,
  // WAIT_TIMEOUT that it has not.
  EXPECT_EQ(WaitForSingleObject(m_side.testKitWait.m_hEvent, 0), c.bWoken ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  // The index handed to the kit must be the slot of the stored message. It is compared only when
  // the kit was woken, since otherwise nothing was handed over.
  if (c.bWoken) {
    EXPECT_EQ(m_side.testKitWait.m_nMsgIndex.load(), m_side.store.FindSmsMsgByDstPort(5000));
  }
  EXPECT_EQ(m_log.Text(), c.log);
}

// The journal notes the attempt, not its success: ListenerNotified expects this entry although its
// launch does not start the VM.
const ReceiveJournal kLaunch = {"launch 5000 +4471234567"};
const ReceiveJournal kLaunchNotify = {"launch 5000 +4471234567", "notify 5000"};

// The SmsEvent lines of the act step, for the message from +4471234567 to
// port 5000 in slot 0 and the decision's reason "test".
const std::string kReceived = "[INFO][SmsEvent]received from +4471234567 to port 5000, 1 part\n";
const std::string kReceivedPart = "[INFO][SmsEvent]received from +4471234567 to port 5000, part 1 of 2\n";
// Slot 0 because the store is empty when Act runs. The full-store cases expect kFullLine in place
// of this line.
const std::string kStored = "[INFO][SmsEvent]stored from +4471234567 to port 5000 in slot 0 (test)\n";
const std::string kStoredPart =
    "[INFO][SmsEvent]stored from +4471234567 to port 5000 in slot 0, waiting for the other parts (test)\n";
// The three delivery lines come in a fixed order: launch, kit, listener. AllThreeDeliver checks
// that one success does not stop the next attempt.
const std::string kLaunched = "[INFO][SmsEvent]VM launched for port 5000\n";
const std::string kKit = "[INFO][SmsEvent]handed to the waiting test kit on port 5000\n";
const std::string kListener = "[INFO][SmsEvent]handed to the listener of port 5000\n";
const std::string kDropped = "[INFO][SmsEvent]dropped from +4471234567 to port 5000: test\n";
// Follows a stored line: the message was in the store, but launch, kit and listener all failed to
// take it, so it was removed. kDropped, by contrast, carries the decision's own reason.
const std::string kNobodyTook = "[INFO][SmsEvent]dropped from +4471234567 to port 5000: nobody took it\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Decisions, ReceiveActTest,
    ::testing::Values(
        // name, fate, notify listener, segment, store full, launches, kit waits, notifies;
        // journal, stays, recorded, woken, log
        ActCase{"DropTouchesNothing", ReceiveFate::kDrop, false, false, false, true, true, true,
                {}, false, false, false, kReceived + kDropped},
        ActCase{"DropRecordedOnlyRecords", ReceiveFate::kDropRecorded, false, false, false, true, true, true,
                {}, false, true, false, kReceived + kDropped},
        ActCase{"ListenerNotified", ReceiveFate::kStore, true, false, false, false, false, true,
                kLaunchNotify, true, true, false, kReceived + kStored + kListener},
        ActCase{"FailedNotificationRemovesIt", ReceiveFate::kStore, true, false, false, false, false, false,
                kLaunchNotify, false, false, false, kReceived + kStored + kNobodyTook},
        ActCase{"ListenerNotAskedWithoutTheDecision", ReceiveFate::kStore, false, false, false, false, false, true,
                kLaunch, false, false, false, kReceived + kStored + kNobodyTook},
        ActCase{"LaunchAloneKeepsIt", ReceiveFate::kStore, false, false, false, true, false, false,
                kLaunch, true, true, false, kReceived + kStored + kLaunched},
        ActCase{"WaitingKitAloneKeepsIt", ReceiveFate::kStore, false, false, false, false, true, false,
                kLaunch, true, true, true, kReceived + kStored + kKit},
        ActCase{"AllThreeDeliver", ReceiveFate::kStore, true, false, false, true, true, true,
                kLaunchNotify, true, true, true, kReceived + kStored + kLaunched + kKit + kListener},
        ActCase{"SegmentWaitsWithoutDelivery", ReceiveFate::kStore, true, true, false, true, true, true,
                {}, true, true, false, kReceivedPart + kStoredPart},
        ActCase{"FullStoreDeliversNothing", ReceiveFate::kStore, true, false, true, true, true, true,
                {}, false, false, false, kReceived + kFullLine},
        ActCase{"FullStoreTakesNoSegment", ReceiveFate::kStore, true, true, true, true, true, true,
                {}, false, false, false, kReceivedPart + kFullLine}),
    [](const ::testing::TestParamInfo<ActCase>& info) { return std::string(info.param.pszName); });
// clang-format on

// ---- The steps together --------------------------------------------------------------------

class ReceiveStepsTest : public ReceiveSideTest, public ::testing::Test {};

// Even with a dead listener and a filter present, all three sources are asked, and their answers
// arrive unchanged for the decision to weigh.
TEST_F(ReceiveStepsTest, SurveyReadsListenerThenPushEntryThenSetting) {
  m_side.listeners.m_listener = PortListener::kDead;
  m_side.push.m_filter = u"+44*";
  m_side.settings.m_bRunWmaTck = true;
  const ReceiveSituation situation = m_side.handler.Survey(5000);
  EXPECT_EQ(m_side.journal, (ReceiveJournal{"probe 5000", "filter 5000", "RunWmaTck"}));
  EXPECT_EQ(situation.listener, PortListener::kDead);
  EXPECT_EQ(situation.pushFilter, u"+44*");
  EXPECT_TRUE(situation.bRunWmaTck);
}

TEST_F(ReceiveStepsTest, RecordsGoThroughDecodeDecideAndAct) {
  // Expected as soon as a record decodes to a message with a port. The cases refused in decoding
  // expect an empty journal, so no service may be asked before decoding succeeds.
  const ReceiveJournal kSurvey = {"probe 5000", "filter 5000", "RunWmaTck"};
  ReceiveJournal surveyLaunchNotify = kSurvey;
  surveyLaunchNotify.insert(surveyLaunchNotify.end(), kLaunchNotify.begin(), kLaunchNotify.end());
  ReceiveJournal surveyLaunch = kSurvey;
  surveyLaunch.push_back(kLaunch.front());
  const struct {
    const char* pszName;
    const char* pszHeader;
    PortListener listener;
    bool bRunWmaTck;
    ReceiveJournal journal;
    bool bStays;
    std::string log;
  } kCases[] = {
      {"no header: nobody is asked", "", PortListener::kLive, true, {}, false, ""},
      {"malformed header: logged, nobody is asked",
       "05 03 13 88 C3",
       PortListener::kLive,
       true,
       {},
       false,
       "[ERROR][RilMsgHandler::ComposeMessage]ERROR: Parse UDH failed\n"},
      {"no port: nobody is asked", "24 01 00", PortListener::kLive, true, {}, false, ""},
      {"live listener", kPortHeader, PortListener::kLive, false, surveyLaunchNotify, true,
       kReceived + "[INFO][SmsEvent]stored from +4471234567 to port 5000 in slot 0 (live listener)\n" + kListener},
      {"nobody wants it", kPortHeader, PortListener::kNone, false, kSurvey, false,
       kReceived + "[INFO][SmsEvent]dropped from +4471234567 to port 5000: no listener and no push entry\n"},
      {"test-kit mode alone: stored and removed", kPortHeader, PortListener::kDead, true, surveyLaunch, false,
       kReceived + "[INFO][SmsEvent]stored from +4471234567 to port 5000 in slot 0 (test-kit mode)\n" + kNobodyTook},
  };
  // Runs from 0 to 5 over the six cases, which stamps the records 00:00:00 to 00:00:05.
  WORD wSecond = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // All cases share one fixture, so journal, log and event are cleared first; leftovers would be
    // taken for this case's results.
    m_side.journal.clear();
    m_log.Clear();
    ResetEvent(m_side.msgEvent.GetHandle());
    // Only the listener and the setting vary. The push entry, the launch and the kit keep the
    // fakes' defaults, which is why test-kit mode alone ends with nobody taking the message.
    m_side.listeners.m_listener = c.listener;
    m_side.settings.m_bRunWmaTck = c.bRunWmaTck;
    // A message of its own each time: the same one again would be taken once.
    const Record record = Record().Header(c.pszHeader).At(testsupport::Time(2009, 6, 1, 0, 0, wSecond++));
    // Enters by the static callback, as the RIL would: the handler travels as the integer
    // parameter and the record as a raw pointer with its size.
    RilMsgHandler::NotifyCallback(RIL_NOTIFY_MESSAGE, &record.m, sizeof record.m,
                                  reinterpret_cast<std::uintptr_t>(&m_side.handler));
    EXPECT_EQ(m_side.journal, c.journal);
    EXPECT_EQ(StoredFor5000(), c.bStays ? 1 : 0);
    EXPECT_EQ(m_log.Text(), c.log);
    // The event must be set in every case, also when the record was refused or dropped.
    EXPECT_EQ(WaitForSingleObject(m_side.msgEvent.GetHandle(), 0), WAIT_OBJECT_0);
    // Empties the store so that the next message lands in slot 0 again, as the expected lines say,
    // and is the only one counted.
    for (int i = 0; i < MsgStore::kSlotCount; ++i) m_side.store.RemoveMsg(i);
  }
}

}  // namespace
