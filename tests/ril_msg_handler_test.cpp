// The receiving side of the RIL connection as the daemon wires it (its real
// services over a listener registry, store, wait state and event of the
// test's own), driven with hand-built message records: what becomes of a
// message in every situation (stored, delivered, dropped, its time stamp
// recorded), the refusals' lines, concatenated messages, a full store, a
// failing post, the notification and result callbacks, and the registration
// with the radio (the platform's radio is not reachable here) with its pauses
// on the main thread. The single steps are tested in receive_decode_test,
// receive_decide_test and receive_act_test.
// ctest-label: concurrent
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "daemon/DaemonReceiver.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/OstridOnlySmsMsgEvent.h"
#include "daemon/RilMsgHandler.h"
#include "daemon/SmsEventLog.h"
#include "daemon/WinMain.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/errors.h"
#include "platform/ril.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tests/fuzz/codec_fuzz_bodies.h"
#include "tests/fuzz/compose_message_fuzz_body.h"
#include "tests/support/ExpectException.h"
#include "tests/support/ReceiveTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace {

using testsupport::kJune2009;
using testsupport::kPortHeader;
using testsupport::Record;
using testsupport::TestWindow;
using testsupport::Time;
using testsupport::ToUtf8;

constexpr const WCHAR* kPushEntry = u"+44*\tSuite\tVendor\tMyClass";
const std::string kLaunchLine =
    "[ERROR][LaunchProcess]CreateProcess(strExeFile=\\Ostrid_VM.exe, strCmdLine=-SuiteName \"Suite\" -VendorName "
    "\"Vendor\" -MIDletClass \"MyClass\") failed, err=N\n";

// The log with the system's error numbers of failed starts as "err=N": they
// differ between platforms that cannot start a program and those that find
// none there.
std::string Normalized(const std::string& strLog) {
  static constexpr std::string_view kMark = "failed, err=";
  std::string strOut;
  std::size_t nPos = 0;
  for (std::size_t nAt; (nAt = strLog.find(kMark, nPos)) != std::string::npos;) {
    std::size_t nEnd = nAt + kMark.size();
    while (nEnd < strLog.size() && strLog[nEnd] >= '0' && strLog[nEnd] <= '9') ++nEnd;
    strOut.append(strLog, nPos, nAt - nPos).append(kMark);
    strOut += nEnd > nAt + kMark.size() ? "N" : "";
    nPos = nEnd;
  }
  return strOut.append(strLog, nPos);
}

using Posted = std::tuple<UINT, WPARAM, LPARAM>;

std::vector<Posted> PostedTo(TestWindow& window) {
  std::vector<Posted> posted;
  for (const MSG& msg : window.TakeMessages()) posted.emplace_back(msg.message, msg.wParam, msg.lParam);
  return posted;
}

Posted MsgNotify(INT nPort) {
  return {RegisterWindowMessageW(u"OstridDaemon/MsgNotify"), 0x02000000u + static_cast<WPARAM>(nPort), 0};
}

// A fresh device with the receiving side as the daemon wires it, over
// objects of the test's own.
class ReceptionTest {
 protected:
  // These tests check the other lines exactly, as with TraceLogSmsEvents 0;
  // the SmsEvent lines have tests of their own.
  ReceptionTest() {
    ResetEvent(m_smsMsgEvent.GetHandle());
    SmsEventLog_SetEnabled(false);
  }
  ~ReceptionTest() { SmsEventLog_SetEnabled(true); }

  std::uintptr_t Param() { return reinterpret_cast<std::uintptr_t>(&m_receiver.Handler()); }
  void Notify(const Record& record) {
    RilMsgHandler::NotifyCallback(RIL_NOTIFY_MESSAGE, &record.m, sizeof record.m, Param());
  }
  bool SmsMsgEventSet() { return WaitForSingleObject(m_smsMsgEvent.GetHandle(), 0) == WAIT_OBJECT_0; }
  void AddListener(INT nPort, HWND hWnd) {
    m_registry.AddListener(std::make_unique<SmsListener>(nPort, hWnd, m_store));
  }
  SmsListener* ListenerFor(INT nPort) { return m_registry.FindListenerByPort(nPort); }
  MsgStore& Store() { return m_store; }
  WmaSmsNciData& Wait() { return m_wait; }
  // The whole message stored for the port with the lowest index, or null.
  const SmsMsg* StoredFor(INT nPort) {
    int nIndex = Store().FindSmsMsgByDstPort(nPort);
    return nIndex < 0 ? nullptr : dynamic_cast<const SmsMsg*>(Store().GetMsg(nIndex));
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  ListenerRegistry m_registry;
  MsgStore m_store;
  OstridOnlySmsMsgEvent m_smsMsgEvent;
  WmaSmsNciData m_wait;
  DaemonReceiver m_receiver{m_registry, m_store, m_wait, m_smsMsgEvent};
  TestWindow m_window;
};

class RilMsgHandlerTest : public ReceptionTest, public ::testing::Test {};

// ---- What becomes of a message ------------------------------------------------------

enum class Listener { kNone, kLive, kDead, kOtherPort };

struct OutcomeCase {
  const char* pszName;
  const char* pszHeader;  // the header's elements in hex; "" for none
  Listener listener;
  const WCHAR* pszPushEntry;  // the registration of port 5000; null for none
  DWORD dwRunWmaTck;
  bool bTestKitWaits;  // on port 5000
  const WCHAR* pszSender;
  // What is expected.
  bool bStays;
  bool bRecorded;
  bool bNotified;
  bool bWoken;
  std::string log;  // exact, with err=N
};

void PrintTo(const OutcomeCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class OutcomeTest : public ReceptionTest, public ::testing::TestWithParam<OutcomeCase> {};

// Message goes its way.
TEST_P(OutcomeTest, Goes) {
  const OutcomeCase& c = GetParam();
  TestWindow listenerWindow;
  TestWindow otherWindow;
  if (c.listener == Listener::kLive) AddListener(5000, listenerWindow.Get());
  if (c.listener == Listener::kOtherPort) AddListener(5001, otherWindow.Get());
  if (c.listener == Listener::kDead) {
    AddListener(5000, listenerWindow.Get());
    listenerWindow.Destroy();
    auto pOld = std::make_unique<SmsMsg>();
    pOld->m_nDstPort = 5000;
    pOld->m_strText = u"Old";
    bool bComplete = false;
    ASSERT_EQ(Store().AddMsg(pOld, bComplete), 0);
  }
  if (c.pszPushEntry != nullptr) testsupport::WritePushEntry(u"5000", c.pszPushEntry);
  testsupport::WriteSettingDword(u"RunWmaTck", c.dwRunWmaTck);
  if (c.bTestKitWaits) Wait().m_nWaitPort = 5000;
  m_log.Clear();

  Notify(Record().Header(c.pszHeader).From(c.pszSender, RIL_ADDRTYPE_INTERNATIONAL));

  EXPECT_EQ(Normalized(m_log.Text()), c.log);
  const SmsMsg* pStored = StoredFor(5000);
  if (c.bStays) {
    ASSERT_NE(pStored, nullptr);
    EXPECT_EQ(pStored->m_strText, u"Hi");
    EXPECT_EQ(pStored->m_strAddress, u"+" + std::u16string(c.pszSender));
    EXPECT_EQ(pStored->m_llTimestamp, kJune2009);
  } else {
    EXPECT_EQ(pStored, nullptr) << ToUtf8(pStored->m_strText);
  }
  EXPECT_EQ(Store().IsTimestampRecorded(kJune2009), c.bRecorded);
  EXPECT_EQ(Wait().m_nMsgIndex.load(), c.bWoken ? Store().FindSmsMsgByDstPort(5000) : -1);
  EXPECT_EQ(WaitForSingleObject(Wait().m_hEvent, 0), c.bWoken ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  if (c.listener == Listener::kLive) {
    EXPECT_EQ(PostedTo(listenerWindow), c.bNotified ? std::vector<Posted>{MsgNotify(5000)} : std::vector<Posted>{});
    EXPECT_NE(ListenerFor(5000), nullptr);
  }
  if (c.listener == Listener::kDead) {
    EXPECT_EQ(ListenerFor(5000), nullptr);
  }
  if (c.listener == Listener::kOtherPort) {
    EXPECT_EQ(PostedTo(otherWindow), std::vector<Posted>{});
  }
  EXPECT_TRUE(SmsMsgEventSet());
}

const char kParseFailed[] = "[ERROR][RilMsgHandler::ComposeMessage]ERROR: Parse UDH failed\n";

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTest,
                         ::testing::Values(
                             // name, header, listener, push entry, RunWmaTck, test kit waits, sender;
                             // stays, recorded, notified, woken, log
                             OutcomeCase{"NoHeaderIsIgnored", "", Listener::kLive, kPushEntry, 1, true, u"4471234567",
                                         false, false, false, false, ""},
                             OutcomeCase{"MalformedHeaderIsDropped", "05 03 13 88 C3", Listener::kLive, nullptr, 1,
                                         true, u"4471234567", false, false, false, false, kParseFailed},
                             OutcomeCase{"HeaderCutShortIsDropped", "05 04 13 88 C3", Listener::kLive, nullptr, 1, true,
                                         u"4471234567", false, false, false, false, kParseFailed},
                             OutcomeCase{"NoPortElementIsDropped", "24 01 00", Listener::kLive, nullptr, 1, true,
                                         u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"EightBitPortOnlyIsDropped", "04 02 88 13", Listener::kLive, nullptr, 1, true,
                                         u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"ConcatenationWithoutPortIsDropped", "00 03 2A 01 01", Listener::kLive,
                                         nullptr, 1, true, u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"NobodyWantsIt", kPortHeader, Listener::kNone, nullptr, 0, false,
                                         u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"ListenerOfAnotherPortDoesNotCount", kPortHeader, Listener::kOtherPort,
                                         nullptr, 0, false, u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"WaitingTestKitWithoutRunWmaTckDoesNotCount", kPortHeader, Listener::kNone,
                                         nullptr, 0, true, u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"RunWmaTckAloneStoresAndRemovesIt", kPortHeader, Listener::kNone, nullptr, 1,
                                         false, u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"RunWmaTckWakesTheWaitingTestKit", kPortHeader, Listener::kNone, nullptr, 1,
                                         true, u"4471234567", true, true, false, true, ""},
                             OutcomeCase{"PushFilterMismatchIsDroppedAndRecorded", kPortHeader, Listener::kNone,
                                         kPushEntry, 0, true, u"3361234567", false, true, false, false, ""},
                             OutcomeCase{"PushFilterMatchTriesTheLaunch", kPortHeader, Listener::kNone, kPushEntry, 0,
                                         false, u"4471234567", false, false, false, false, kLaunchLine},
                             OutcomeCase{"PushFilterMatchWakesTheWaitingTestKit", kPortHeader, Listener::kNone,
                                         kPushEntry, 0, true, u"4471234567", true, true, false, true, kLaunchLine},
                             OutcomeCase{"MalformedPushEntryCountsAsNone", kPortHeader, Listener::kNone,
                                         u"*\tSuite\tVendor", 0, true, u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"MalformedPushEntryAndRunWmaTck", kPortHeader, Listener::kNone,
                                         u"*\tSuite\tVendor", 1, true, u"4471234567", true, true, false, true, ""},
                             OutcomeCase{"LiveListenerIsNotified", kPortHeader, Listener::kLive, nullptr, 0, false,
                                         u"4471234567", true, true, true, false, ""},
                             OutcomeCase{"LiveListenerAndWaitingTestKit", kPortHeader, Listener::kLive, nullptr, 0,
                                         true, u"4471234567", true, true, true, true, ""},
                             OutcomeCase{"LiveListenerAndMatchingPushEntryBothDeliver", kPortHeader, Listener::kLive,
                                         kPushEntry, 0, false, u"4471234567", true, true, true, false, kLaunchLine},
                             OutcomeCase{"LiveListenerSkipsThePushFilter", kPortHeader, Listener::kLive, kPushEntry, 0,
                                         false, u"3361234567", true, true, true, false, ""},
                             OutcomeCase{"DeadListenerIsRemovedWithItsMessages", kPortHeader, Listener::kDead, nullptr,
                                         0, false, u"4471234567", false, false, false, false, ""},
                             OutcomeCase{"DeadListenerThenRunWmaTck", kPortHeader, Listener::kDead, nullptr, 1, true,
                                         u"4471234567", true, true, false, true, ""}),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                           return std::string(info.param.pszName);
                         });

// ---- The record ---------------------------------------------------------------------------

TEST_F(RilMsgHandlerTest, TimeThatCannotBeConvertedIsLoggedAndTheEventStillSet) {
  AddListener(5000, m_window.Get());
  Notify(Record().Header(kPortHeader).At(Time(2009, 13, 1)));
  EXPECT_EQ(m_log.Text(), "[ERROR][RilMsgHandler::NotifyCallback]caught -2147024809(SystemTimeToFileTime() failed)\n");
  EXPECT_EQ(Store().GetMsg(0), nullptr);
  EXPECT_EQ(PostedTo(m_window), std::vector<Posted>{});
  EXPECT_TRUE(SmsMsgEventSet());
}

TEST_F(RilMsgHandlerTest, RefusalsAreLoggedUnderComposeMessageAndNothingIsStored) {
  AddListener(5000, m_window.Get());
  Record longHeader = Record().Header(kPortHeader);
  longHeader.m.cbHdrLength = 257;
  Record longBody = Record().Header(kPortHeader);
  longBody.m.cchMsgLength = 1365;
  const struct {
    const char* pszName;
    Record record;
    std::string log;
  } kCases[] = {
      {"header beyond rgbHdr", longHeader,
       "[ERROR][RilMsgHandler::ComposeMessage]ERROR: cbHdrLength=257 does not fit the 256 bytes of rgbHdr, message "
       "dropped\n"},
      {"body beyond rgbMsg", longBody,
       "[ERROR][RilMsgHandler::ComposeMessage]ERROR: cchMsgLength=1365 of alphabet 1 does not fit the 1364 bytes of "
       "rgbMsg, message dropped\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    m_log.Clear();
    ResetEvent(m_smsMsgEvent.GetHandle());
    Notify(c.record);
    EXPECT_EQ(m_log.Text(), c.log);
    EXPECT_EQ(Store().GetMsg(0), nullptr);
    EXPECT_FALSE(Store().IsTimestampRecorded(kJune2009));
    EXPECT_EQ(PostedTo(m_window), std::vector<Posted>{});
    EXPECT_TRUE(SmsMsgEventSet());
  }
}

TEST_F(RilMsgHandlerTest, NotificationDataShorterThanARecordIsIgnored) {
  AddListener(5000, m_window.Get());
  Record record = Record().Header(kPortHeader);
  const struct {
    const void* pData;
    DWORD cbData;
    std::string log;
  } kCases[] = {
      {&record.m, sizeof record.m - 1,
       "[ERROR][RilMsgHandler::NotifyCallback]RIL_NOTIFY_MESSAGE with cbData=2755, less than a RILMESSAGE (2756 "
       "bytes), ignored\n"},
      {nullptr, 0,
       "[ERROR][RilMsgHandler::NotifyCallback]RIL_NOTIFY_MESSAGE with cbData=0, less than a RILMESSAGE (2756 "
       "bytes), ignored\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cbData);
    m_log.Clear();
    ResetEvent(m_smsMsgEvent.GetHandle());
    RilMsgHandler::NotifyCallback(RIL_NOTIFY_MESSAGE, c.pData, c.cbData, Param());
    EXPECT_EQ(m_log.Text(), c.log);
    EXPECT_EQ(Store().GetMsg(0), nullptr);
    EXPECT_TRUE(SmsMsgEventSet());
  }
  // More data than a record: the record is what counts.
  std::vector<BYTE> longer(sizeof record.m + 16);
  std::memcpy(longer.data(), &record.m, sizeof record.m);
  RilMsgHandler::NotifyCallback(RIL_NOTIFY_MESSAGE, longer.data(), static_cast<DWORD>(longer.size()), Param());
  EXPECT_EQ(PostedTo(m_window), std::vector<Posted>{MsgNotify(5000)});
}

TEST_F(RilMsgHandlerTest, OtherNotificationsAreIgnoredWithoutTheEvent) {
  AddListener(5000, m_window.Get());
  Record record = Record().Header(kPortHeader);
  for (DWORD dwCode : {0x00000000u, 0x00020002u, 0x00020003u, 0x00010001u, 0x00040001u, 0x10020001u}) {
    SCOPED_TRACE(dwCode);
    RilMsgHandler::NotifyCallback(dwCode, &record.m, sizeof record.m, Param());
    EXPECT_FALSE(SmsMsgEventSet());
  }
  EXPECT_EQ(Store().GetMsg(0), nullptr);
  EXPECT_EQ(PostedTo(m_window), std::vector<Posted>{});
  EXPECT_EQ(m_log.Text(), "");
}

TEST(RilMsgHandlerNotify, NotificationWithoutAHandlerIsLoggedAndIgnored) {
  testsupport::DebugCapture log;
  Record record = Record().Header(kPortHeader);
  RilMsgHandler::NotifyCallback(RIL_NOTIFY_MESSAGE, &record.m, sizeof record.m, 0);
  EXPECT_EQ(log.Text(), "[ERROR][RilMsgHandler::NotifyCallback]RIL_NOTIFY_MESSAGE without a handler, ignored\n");
  log.Clear();
  RilMsgHandler::NotifyCallback(0x00020002u, &record.m, sizeof record.m, 0);
  EXPECT_EQ(log.Text(), "");
}

// ---- Concatenated messages -------------------------------------------------------------------

TEST_F(RilMsgHandlerTest, SegmentsWaitAndTheWholeMessageIsDeliveredOnce) {
  const struct {
    const char* pszName;
    std::vector<int> order;
    std::vector<std::u16string> texts;  // by sequence number
  } kCases[] = {
      {"two segments", {1, 2}, {u"Hello ", u"world"}},
      {"three segments in the order 2, 3, 1", {2, 3, 1}, {u"one ", u"two ", u"three"}},
  };
  AddListener(5000, m_window.Get());
  WORD wHour = 0;  // each case's segments have time stamps of their own
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    ++wHour;
    auto timestampOf = [&](int nSeq) { return kJune2009 + 3600000LL * wHour + 60000LL * nSeq; };
    const int nSegments = static_cast<int>(c.texts.size());
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const int nSeq = c.order[i];
      char szHeader[64];
      std::snprintf(szHeader, sizeof szHeader, "00 03 2A %02X %02X %s", nSegments, nSeq, kPortHeader);
      const LONGLONG llTimestamp = timestampOf(nSeq);
      Notify(Record().Header(szHeader).Text(c.texts[nSeq - 1]).At(Time(2009, 6, 1, wHour, static_cast<WORD>(nSeq))));
      EXPECT_TRUE(Store().IsTimestampRecorded(llTimestamp));
      const bool bLast = i + 1 == c.order.size();
      EXPECT_EQ(PostedTo(m_window), bLast ? std::vector<Posted>{MsgNotify(5000)} : std::vector<Posted>{});
      EXPECT_EQ(StoredFor(5000) != nullptr, bLast);
    }
    int nIndex = Store().FindSmsMsgByDstPort(5000);
    ASSERT_GE(nIndex, 0);
    const auto* pWhole = dynamic_cast<const SmsMsg*>(Store().GetMsg(nIndex));
    std::u16string strAll;
    for (const std::u16string& strText : c.texts) strAll += strText;
    EXPECT_EQ(pWhole->m_strText, strAll);
    EXPECT_EQ(pWhole->m_cSeqNum, c.order.back());
    EXPECT_EQ(pWhole->m_llTimestamp, timestampOf(c.order.back()));
    Store().RemoveMsg(nIndex);
    for (int i = 0; i < MsgStore::kSlotCount; ++i) EXPECT_EQ(Store().GetMsg(i), nullptr) << i;
  }
}

// ---- A full store, a failing post ------------------------------------------------------------

TEST_F(RilMsgHandlerTest, FullStoreRefusesTheMessageWithoutDeliveringOrRecordingIt) {
  for (int i = 0; i < MsgStore::kSlotCount; ++i) {
    std::unique_ptr<GenericMsg> pFiller = std::make_unique<SmsMsg>();
    ASSERT_EQ(Store().InsertMsg(pFiller), i);
  }
  AddListener(5000, m_window.Get());
  Wait().m_nWaitPort = 5000;
  const struct {
    const char* pszName;
    std::string header;
  } kCases[] = {
      {"whole message", kPortHeader},
      {"first of two segments", std::string("00 03 2A 02 01 ") + kPortHeader},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    m_log.Clear();
    ResetEvent(m_smsMsgEvent.GetHandle());
    Notify(Record().Header(c.header));
    EXPECT_EQ(m_log.Text(),
              "[ERROR][RilMsgHandler::ComposeMessage]ERROR: AddMsg(nDstPort=5000) failed, the message store is "
              "full, message refused\n");
    EXPECT_EQ(PostedTo(m_window), std::vector<Posted>{});
    EXPECT_EQ(Wait().m_nMsgIndex.load(), -1);
    EXPECT_EQ(WaitForSingleObject(Wait().m_hEvent, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(Store().IsTimestampRecorded(kJune2009));
    EXPECT_EQ(StoredFor(5000), nullptr);
    EXPECT_NE(Store().GetMsg(MsgStore::kSlotCount - 1), nullptr);  // nothing was removed
    EXPECT_TRUE(SmsMsgEventSet());
  }
}

TEST_F(RilMsgHandlerTest, FailedPostIsLoggedAndTheListenerStays) {
  TestWindow listenerWindow;
  AddListener(5000, listenerWindow.Get());
  // The listener's queue is full, so the post is refused.
  while (PostMessageW(listenerWindow.Get(), WM_USER, 0, 0)) {
  }
  ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  Notify(Record().Header(kPortHeader));
  char szLine[128];
  std::snprintf(szLine, sizeof szLine,
                "[ERROR][RilMsgHandler::ComposeMessage]PostMessage to VM(hwnd=%08X) failed, error=1816\n",
                static_cast<unsigned>(HandleToDword(listenerWindow.Get())));
  EXPECT_EQ(m_log.Text(), szLine);
  EXPECT_EQ(StoredFor(5000), nullptr);
  EXPECT_FALSE(Store().IsTimestampRecorded(kJune2009));
  EXPECT_NE(ListenerFor(5000), nullptr);
}

// ---- Results -------------------------------------------------------------------------------

TEST(RilMsgHandlerResults, ResultsAreLoggedWithTheirFirstWord) {
  testsupport::DebugCapture log;
  const std::string kFunc = "[ERROR][RilMsgHandler::ResultCallback]";
  const BYTE kOkWord[] = {0x34, 0x12, 0x00, 0x00, 0xEE};
  const BYTE kErrorWord[] = {0x48, 0x04, 0x00, 0x81};
  const struct {
    const char* pszName;
    DWORD dwCode;
    const void* pData;
    DWORD cbData;
    std::string log;
  } kCases[] = {
      {"OK", RIL_RESULT_OK, kOkWord, sizeof kOkWord,
       kFunc + "dwCode = RIL_RESULT_OK\n" + kFunc + "hresult = 0x00001234\n"},
      {"OK without data", RIL_RESULT_OK, nullptr, 0,
       kFunc + "dwCode = RIL_RESULT_OK\n" + kFunc + "hresult = (no data)\n"},
      {"OK with 3 bytes", RIL_RESULT_OK, kOkWord, 3,
       kFunc + "dwCode = RIL_RESULT_OK\n" + kFunc + "hresult = (no data)\n"},
      {"ERROR", RIL_RESULT_ERROR, kErrorWord, sizeof kErrorWord,
       kFunc + "dwCode = RIL_RESULT_ERROR\n" + kFunc + "hresult = 0x81000448, RIL_E_NETWKOUTOFORDER=0x81000447\n"},
      {"ERROR without data", RIL_RESULT_ERROR, kErrorWord, 0,
       kFunc + "dwCode = RIL_RESULT_ERROR\n" + kFunc + "hresult = (no data), RIL_E_NETWKOUTOFORDER=0x81000447\n"},
      {"another code", 2, kOkWord, sizeof kOkWord, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    log.Clear();
    RilMsgHandler::ResultCallback(c.dwCode, 7, c.pData, c.cbData, 0);
    EXPECT_EQ(log.Text(), c.log);
  }
}

// ---- Registration -----------------------------------------------------------------------------

std::string RefusedLines(int nAttempts) {
  std::string strLines;
  for (int i = 1; i <= nAttempts; ++i) {
    strLines += "[ERROR][RilMsgHandler::Init]RIL_Initialize(" + std::to_string(i) +
                ") failed, hr=81000014, RIL_E_OPNOTALLOWED=81000704\n";
  }
  return strLines;
}

TEST(RilMsgHandlerInit, WithoutARadioEveryAttemptIsLoggedAndTheLastResultThrown) {
  testsupport::TempDevice device;
  testsupport::DebugCapture log;
  testsupport::FakeReceiveSide side;
  HRIL hRil = nullptr;
  std::vector<DWORD> pauses;
  testsupport::ExpectIOException(
      [&] {
        side.handler.Init(&hRil, [&](DWORD dwMilliseconds) {
          pauses.push_back(dwMilliseconds);
          return true;
        });
      },
      RIL_E_RADIONOTAVAILABLE, u"RIL_Initialize failed");
  EXPECT_EQ(log.Text(), RefusedLines(99));
  EXPECT_EQ(pauses, std::vector<DWORD>(99, 2000));  // a pause before each attempt
  EXPECT_EQ(hRil, nullptr);
}

TEST(RilMsgHandlerInit, StopDuringAPauseEndsTheRegistrationWithoutMoreAttempts) {
  testsupport::TempDevice device;
  testsupport::DebugCapture log;
  testsupport::FakeReceiveSide side;
  for (int nStopAt : {1, 3}) {
    SCOPED_TRACE(nStopAt);
    log.Clear();
    HRIL hRil = nullptr;
    int nPause = 0;
    EXPECT_FALSE(side.handler.Init(&hRil, [&](DWORD) { return ++nPause < nStopAt; }));
    EXPECT_EQ(log.Text(), RefusedLines(nStopAt - 1));
    EXPECT_EQ(hRil, nullptr);
  }
}

// The daemon's own pause, on a window of the test thread with the daemon's
// window procedure.
class RegistrationPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DaemonWndProc;
    wc.lpszClassName = u"OstridPauseTest";
    RegisterClassW(&wc);  // a later test finds the class registered already
    m_hWnd = CreateWindowExW(0, u"OstridPauseTest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_hWnd, nullptr);
  }
  void TearDown() override {
    if (m_hWnd == nullptr) return;
    // The daemon's procedure answers the WM_DESTROY of the destruction with
    // a quit message: it is taken here, so later tests of this thread do not
    // find it.
    DestroyWindow(m_hWnd);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    }
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  HWND m_hWnd = nullptr;
};

TEST_F(RegistrationPauseTest, PausesEndWhenTheirTimeIsUp) {
  RegistrationPause pause(m_hWnd);
  EXPECT_TRUE(pause.Wait(1));
  EXPECT_TRUE(pause.Wait(20));
  EXPECT_TRUE(pause.Wait(0));
}

TEST_F(RegistrationPauseTest, WmDestroyEndsAPauseAndTheRegistrationAtOnce) {
  RegistrationPause pause(m_hWnd);
  ASSERT_TRUE(PostMessageW(m_hWnd, WM_DESTROY, 0, 0));
  testsupport::FakeReceiveSide side;
  HRIL hRil = nullptr;
  // Were the stop missed, the registration would go on for 99 pauses of an
  // hour each.
  EXPECT_FALSE(side.handler.Init(&hRil, [&](DWORD) { return pause.Wait(3600000); }));
  EXPECT_EQ(pause.ExitCode(), 0);
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(RegistrationPauseTest, AStopFromAnotherThreadDuringAPauseEndsIt) {
  RegistrationPause pause(m_hWnd);
  std::thread stopper([this] { PostMessageW(m_hWnd, WM_DESTROY, 0, 0); });
  EXPECT_FALSE(pause.Wait(3600000));
  stopper.join();
  EXPECT_EQ(pause.ExitCode(), 0);
}

// ---- Random records -----------------------------------------------------------------------

// Random inputs shaped like records worth receiving: mostly a header with a
// port element for one of the harness's ports (and sometimes concatenation
// or other elements), senders that do and do not match the push filter, and
// sometimes lengths beyond the buffers or times that cannot be converted.
TEST(RilMsgHandlerRandom, ComposeMessageOnRandomRecords) {
  testsupport::TempDevice device;
  codecfuzz::QuietDebugOutput quiet;
  composefuzz::ComposeHarness harness;
  std::mt19937 rng(2009);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> choice(0, 9);
  for (int round = 0; round < 3000; ++round) {
    std::vector<BYTE> header;
    if (choice(rng) < 8) {
      const int nPort = 5000 + choice(rng) % 4;
      header.insert(header.end(), {0x05, 0x04, static_cast<BYTE>(nPort >> 8), static_cast<BYTE>(nPort), 0, 0});
    }
    if (choice(rng) < 4) {
      header.insert(header.end(), {0x00, 0x03, static_cast<BYTE>(choice(rng) % 2),
                                   static_cast<BYTE>(1 + choice(rng) % 3), static_cast<BYTE>(choice(rng) % 4)});
    }
    if (choice(rng) < 2) {
      for (int i = choice(rng); i > 0; --i) header.push_back(static_cast<BYTE>(byte(rng)));
    }
    const int nAlphabet = byte(rng) % 5;
    const int nBody = byte(rng) * (choice(rng) == 0 ? 8 : 1);
    std::vector<BYTE> data = {
        static_cast<BYTE>(choice(rng) == 0 ? 0xF8 + byte(rng) % 8 : header.size()),
        static_cast<BYTE>(nAlphabet),
        static_cast<BYTE>(nBody),
        static_cast<BYTE>(nBody >> 8),
        static_cast<BYTE>(choice(rng) < 8 ? RIL_ADDRTYPE_INTERNATIONAL : byte(rng)),
        static_cast<BYTE>(choice(rng) == 0 ? 255 : 10),
        static_cast<BYTE>(choice(rng) == 0 ? 0 : 1 + byte(rng) % 255),
    };
    if (data[6] == 0) {
      for (int i = 0; i < 16; ++i) data.push_back(static_cast<BYTE>(byte(rng) % 32));
    }
    data.insert(data.end(), header.begin(), header.end());
    // The sender: +44... or +33... for the push filter, then other digits.
    const int nDigits = data[5] == 255 ? RIL_ADDRESS_UNITS : data[5];
    for (int i = 0; i < nDigits; ++i) {
      data.push_back(static_cast<BYTE>(i == 0 ? 4 : i == 1 ? (choice(rng) < 5 ? 4 : 3) : byte(rng)));
    }
    for (int i = byte(rng) * 2; i > 0; --i) data.push_back(static_cast<BYTE>(byte(rng)));
    ASSERT_EQ(harness.RunOne(data.data(), data.size()), "") << "round " << round;
  }
}

}  // namespace
