// The SMS commands of an IPC connection on a full disk under the message
// store, through the failing backend: the exact reply bytes and log lines,
// and what a restarted daemon would then find. (The same on a real full
// disk is in store_e2e_test.)
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/MsgStoreFailing.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"

namespace {

using testsupport::Bytes;
using testsupport::Hex;

constexpr const char* kDiskFullLine =
    "[ERROR][MsgStoreDisk::Write]store.db: COMMIT failed (rc=13, database or disk is full), nothing written\n";
const std::string kNotFound = "02 00 07 80";
// ReadSmsMsg for port 5000, and its reply for "Hi" from +4471234567 at
// 2009-06-01T00:00:00Z.
const std::string kRead5000 = "02 03 88 13 00 00";
const std::string kHiReply =
    "00 00 00 00 11 00 00 00 73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37 00 00 90 1D 99 21 01 00 00 02 00 00 00 "
    "48 69";
constexpr LONGLONG kJune2009 = 1243814400000LL;

class FullDiskCommandsTest : public ::testing::Test {
 protected:
  FullDiskCommandsTest() {
    auto pBackend = std::make_unique<MsgStoreFailing>();
    m_pBackend = pBackend.get();
    m_store.Restore({}, std::move(pBackend));
  }

  // Processes every packet of the request (hex) and gives the reply (hex).
  std::string Exchange(MsgStore& store, const std::string& requestHex) {
    const std::vector<BYTE> request = Bytes(requestHex);
    ByteArray in(request.data(), static_cast<int>(request.size()));
    GeneralByteArrayInputStream input(in);
    ByteArray out;
    GeneralByteArrayOutputStream output(out);
    DaemonIpcPacketProcessor processor(m_registry, store);
    while (processor.ProcessPacket(input, output)) {
    }
    return Hex(out.Bytes());
  }

  int StoreHi() {
    auto pMsg = std::make_unique<SmsMsg>();
    pMsg->m_nDstPort = 5000;
    pMsg->m_strAddress = u"+4471234567";
    pMsg->m_strText = u"Hi";
    pMsg->m_llTimestamp = kJune2009;
    bool bComplete = false;
    return m_store.AddMsg(pMsg, bComplete);
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  ListenerRegistry m_registry;
  MsgStore m_store;
  MsgStoreFailing* m_pBackend = nullptr;
};

// A read on a full disk gives the message and takes it out; the removal is
// not on disk yet, so a restart before the next write finds it again (never
// loses it), and once a change can be written the removal goes with it.
TEST_F(FullDiskCommandsTest, AReadGivesTheMessageAndItsRemovalWaitsForTheNextWrite) {
  ASSERT_EQ(StoreHi(), 0);
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kDiskFull);
  m_log.Clear();

  EXPECT_EQ(Exchange(m_store, kRead5000), kHiReply);
  EXPECT_EQ(m_log.Text(), std::string(kDiskFullLine) + "[INFO][SmsEvent]read by the VM from port 5000 (slot 0)\n");
  EXPECT_EQ(Exchange(m_store, kRead5000), kNotFound);
  EXPECT_EQ(Exchange(m_store, "02 05 88 13 00 00"), "FF FF FF FF");
  {
    MsgStore restarted;
    restarted.Restore(m_pBackend->Contents(), nullptr);
    EXPECT_EQ(Exchange(restarted, kRead5000), kHiReply);
  }

  m_pBackend->SetFailure(MsgStoreFailing::Failure::kNone);
  m_store.RecordTimestamp(kJune2009);
  MsgStore restarted;
  restarted.Restore(m_pBackend->Contents(), nullptr);
  EXPECT_EQ(Exchange(restarted, kRead5000), kNotFound);
  // CheckTimestamp for it: recorded.
  EXPECT_EQ(Exchange(restarted, "02 06 00 90 1D 99 21 01 00 00"), "01");
}

// A message refused on a full disk is not there for the VM, on this daemon
// or the next.
TEST_F(FullDiskCommandsTest, ARefusedMessageIsNotFoundNowOrAfterARestart) {
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kDiskFull);
  m_log.Clear();
  EXPECT_EQ(StoreHi(), -1);
  EXPECT_EQ(m_log.Text(), kDiskFullLine);
  EXPECT_EQ(Exchange(m_store, kRead5000), kNotFound);
  MsgStore restarted;
  restarted.Restore(m_pBackend->Contents(), nullptr);
  EXPECT_EQ(Exchange(restarted, kRead5000), kNotFound);
}

}  // namespace
