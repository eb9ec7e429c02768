// The message store's backends that keep it: what a store written through to
// store.db (or to memory) holds when it is opened again; store files that
// cannot be read (moved aside with one ERROR line, what could be read kept);
// the policy for waiting segments that never complete; the start-up step
// that chooses the backend from the settings; the read-only summary. (A full
// disk is in msg_store_test, through the failing backend, and in
// store_e2e_test on a real one.)
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/MsgStore.h"
#include "daemon/MsgStoreBackend.h"
#include "daemon/MsgStoreDisk.h"
#include "daemon/MsgStoreMemory.h"
#include "daemon/MsgStoreStartup.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::DebugCapture;

std::unique_ptr<SmsMsg> Msg(INT nDstPort, const std::u16string& text, LONGLONG llTimestamp = 1243814400000LL) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nDstPort;
  pMsg->m_nSrcPort = 16000;
  pMsg->m_strAddress = u"+4471234567";
  pMsg->m_strText = text;
  pMsg->m_llTimestamp = llTimestamp;
  return pMsg;
}

std::unique_ptr<SmsMsg> Part(INT nDstPort, const std::u16string& text, BYTE cMaxNum, BYTE cSeqNum, WORD wRef = 0x2A) {
  auto pMsg = Msg(nDstPort, text);
  pMsg->m_wRefNum = wRef;
  pMsg->m_cRefNumBits = 16;
  pMsg->m_cMaxNum = cMaxNum;
  pMsg->m_cSeqNum = cSeqNum;
  return pMsg;
}

int Add(MsgStore& store, std::unique_ptr<SmsMsg> pMsg, bool* pbComplete = nullptr) {
  bool bComplete = false;
  const int nIndex = store.AddMsg(pMsg, bComplete);
  if (pbComplete != nullptr) *pbComplete = bComplete;
  return nIndex;
}

// Every field of the message in a slot, or "empty".
std::string Describe(MsgStore& store, int nIndex) {
  const auto* pMsg = dynamic_cast<const SmsMsg*>(store.GetMsg(nIndex));
  if (pMsg == nullptr) return "empty";
  std::ostringstream out;
  out << pMsg->m_nDstPort << " " << pMsg->m_nSrcPort << " " << pMsg->m_wRefNum << " " << int{pMsg->m_cRefNumBits} << " "
      << int{pMsg->m_cMaxNum} << " " << int{pMsg->m_cSeqNum} << " " << pMsg->m_llTimestamp << " "
      << (pMsg->m_bIsBinary ? "binary" : "text") << " [";
  for (char16_t c : pMsg->m_strAddress) out << static_cast<int>(c) << ",";
  out << "] [";
  for (char16_t c : pMsg->m_strText) out << static_cast<int>(c) << ",";
  out << "] [";
  for (BYTE b : pMsg->m_binData.Bytes()) out << static_cast<int>(b) << ",";
  out << "]";
  return out.str();
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in a directory that begin with `prefix`.
std::vector<std::string> NamesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Runs SQL on a store file from outside the store.
void Sql(const std::string& path, const char* pszSql) {
  sqlite3* pDb = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &pDb), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(pDb);
  sqlite3_close(pDb);
}

class MsgStoreDiskTest : public ::testing::Test {
 protected:
  // A store restored from the file at m_path and writing through to it.
  std::unique_ptr<MsgStore> OpenStore(bool bSyncFull = false) {
    auto pStore = std::make_unique<MsgStore>();
    MsgStoreContents contents;
    auto pDisk = MsgStoreDisk::Open(m_path, bSyncFull, &contents);
    pStore->Restore(std::move(contents), std::move(pDisk));
    return pStore;
  }

  testsupport::TempDevice m_device;
  std::string m_dir = m_device.Root();
  std::string m_path = m_dir + "/store.db";
};

// A backend that writes through to a MsgStoreMemory which outlives the
// store, as store.db outlives the daemon.
class SharedMemory : public MsgStoreBackend {
 public:
  explicit SharedMemory(std::shared_ptr<MsgStoreMemory> pMemory) : m_pMemory(std::move(pMemory)) {}
  bool Write(const MsgStoreChange& change) override { return m_pMemory->Write(change); }

 private:
  std::shared_ptr<MsgStoreMemory> m_pMemory;
};

// The same reopening through store.db and through memory: the memory
// backend keeps what the disk keeps.
class ReopenTest : public MsgStoreDiskTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<MsgStore> Reopen() {
    if (GetParam()) return OpenStore();
    auto pStore = std::make_unique<MsgStore>();
    pStore->Restore(m_pMemory->Contents(), std::make_unique<SharedMemory>(m_pMemory));
    return pStore;
  }

  std::shared_ptr<MsgStoreMemory> m_pMemory = std::make_shared<MsgStoreMemory>();
};

INSTANTIATE_TEST_SUITE_P(Backends, ReopenTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Disk" : "Memory"; });

// A reopened store holds what was stored at the same slots.
TEST_P(ReopenTest, SameSlots) {
  std::vector<std::string> before(MsgStore::kSlotCount);
  {
    DebugCapture capture;
    auto pStore = Reopen();
    ASSERT_EQ(Add(*pStore, Msg(5000, u"Hi")), 0);
    ASSERT_EQ(Add(*pStore, Msg(5000, u"gone")), 1);
    auto pBinary = Msg(5001, u"", -7);
    pBinary->m_bIsBinary = true;
    const BYTE kBytes[] = {0x00, 0xFF, 0x10, 0x00};
    pBinary->m_binData = ByteArray(kBytes, sizeof kBytes);
    ASSERT_EQ(Add(*pStore, std::move(pBinary)), 2);
    ASSERT_EQ(Add(*pStore, Msg(5002, std::u16string(u"a\0b\xD83D\xDE00", 5))), 3);
    ASSERT_EQ(Add(*pStore, Msg(5003, u"")), 4);
    bool bComplete = true;
    ASSERT_EQ(Add(*pStore, Part(5004, u"first ", 3, 1), &bComplete), 5);
    EXPECT_FALSE(bComplete);
    ASSERT_EQ(Add(*pStore, Part(5004, u"third", 3, 3), &bComplete), 6);
    pStore->RemoveMsg(1);
    pStore->RecordTimestamp(-5);
    pStore->RecordTimestamp(1243814400000LL);
    for (int i = 0; i < MsgStore::kSlotCount; ++i) before[i] = Describe(*pStore, i);
    EXPECT_EQ(capture.Text(), "");
  }

  DebugCapture capture;
  auto pStore = Reopen();
  for (int i = 0; i < MsgStore::kSlotCount; ++i) EXPECT_EQ(Describe(*pStore, i), before[i]) << "slot " << i;
  EXPECT_TRUE(pStore->IsTimestampRecorded(-5));
  EXPECT_TRUE(pStore->IsTimestampRecorded(1243814400000LL));
  EXPECT_FALSE(pStore->IsTimestampRecorded(0));
  EXPECT_EQ(pStore->FindSmsMsgByDstPort(5001), 2);
  // The waiting parts still wait, and the missing one completes them.
  EXPECT_EQ(pStore->FindSmsMsgByDstPort(5004), -1);
  bool bComplete = false;
  ASSERT_EQ(Add(*pStore, Part(5004, u"second ", 3, 2), &bComplete), 1);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(static_cast<const SmsMsg*>(pStore->GetMsg(1))->m_strText, u"first second third");
  EXPECT_EQ(capture.Text(), "");

  // And the assembly is what the next store finds.
  pStore.reset();
  pStore = Reopen();
  EXPECT_EQ(static_cast<const SmsMsg*>(pStore->GetMsg(1))->m_strText, u"first second third");
  EXPECT_EQ(pStore->GetMsg(5), nullptr);
  EXPECT_EQ(pStore->GetMsg(6), nullptr);
}

TEST_F(MsgStoreDiskTest, WithFullSyncTheStoreIsTheSame) {
  {
    auto pStore = OpenStore(true);
    ASSERT_EQ(Add(*pStore, Msg(5000, u"Hi")), 0);
  }
  auto pStore = OpenStore(true);
  EXPECT_EQ(pStore->FindSmsMsgByDstPort(5000), 0);
}

TEST_F(MsgStoreDiskTest, AnUnreadableFileIsMovedAsideAndWhatCouldBeReadIsKept) {
  struct Case {
    const char* pszName;
    std::function<void(const std::string& path)> spoil;
    std::string problem;  // in the ERROR line
    int nKept;            // of the two stored messages
  };
  std::string garbage(4096, '\0');
  std::mt19937 random(7);
  for (char& c : garbage) c = static_cast<char>(random());
  const Case kCases[] = {
      {"random bytes", [&](const std::string& path) { std::ofstream(path, std::ios::binary) << garbage; },
       "rc=26, file is not a database", 0},
      {"another schema", [](const std::string& path) { Sql(path, "PRAGMA user_version=7"); }, "schema version 7, not 2",
       0},
      {"a row that does not decode",
       [](const std::string& path) { Sql(path, "UPDATE slots SET address = x'41' WHERE slot = 1"); },
       "1 row does not decode", 1},
      {"a waiting segment without a place",
       [](const std::string& path) {
         Sql(path, "UPDATE slots SET waiting = 1, max_num = 2, seq_num = 3 WHERE slot = 0");
       },
       "1 row does not decode", 1},
      {"a directory",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       "not a regular file", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    testsupport::TempDevice device;
    m_path = device.Root() + "/store.db";
    {
      auto pStore = OpenStore();
      ASSERT_EQ(Add(*pStore, Msg(5000, u"zero")), 0);
      ASSERT_EQ(Add(*pStore, Msg(5001, u"one")), 1);
    }
    c.spoil(m_path);

    DebugCapture capture;
    auto pStore = OpenStore();
    const std::vector<std::string> aside = NamesStarting(device.Root(), "store.db.bad-");
    ASSERT_EQ(aside.size(), 1u);
    char kept[64];
    std::snprintf(kept, sizeof kept, "; starting with the %d slots and 0 time stamps read\n", c.nKept);
    EXPECT_EQ(capture.Text(), "[ERROR][MsgStoreDisk::Open]store.db cannot be read (" + c.problem +
                                  "), moved aside as " + aside[0] + kept);
    if (c.problem == "rc=26, file is not a database") {
      EXPECT_EQ(FileText(device.Root() + "/" + aside[0]), garbage);
    }
    int nStored = 0;
    for (int i = 0; i < MsgStore::kSlotCount; ++i) nStored += pStore->GetMsg(i) != nullptr ? 1 : 0;
    EXPECT_EQ(nStored, c.nKept);

    // The fresh file holds what was kept and opens without a word.
    pStore.reset();
    capture.Clear();
    pStore = OpenStore();
    EXPECT_EQ(capture.Text(), "");
    int nReopened = 0;
    for (int i = 0; i < MsgStore::kSlotCount; ++i) nReopened += pStore->GetMsg(i) != nullptr ? 1 : 0;
    EXPECT_EQ(nReopened, c.nKept);
  }
}

// ---- a store.db that cannot be opened for writing ---------------------------------

// A store.db on a file system mounted read-only: what it holds is loaded, one
// ERROR line says why nothing can be kept and what to do, every message is
// refused without a line of the store's own, and once the file system is
// writable again the next message after the pause opens the file and is
// kept, as a restart finds.
// It loads what it holds refuses messages and heals without arestart.
TEST(MsgStoreDiskNotWritable, LoadsRefusesAndHealsWithoutRestart) {
  testsupport::TempDevice device;
  const std::string dir = device.Root() + "/disk";
  testsupport::SmallTmpfs disk(dir, 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "no mount namespace or tmpfs here";
  const std::string path = dir + "/store.db";
  auto open = [&path](MsgStore& store, const MsgStoreRetry& retry) {
    MsgStoreContents contents;
    auto pDisk = MsgStoreDisk::Open(path, false, &contents, retry);
    store.Restore(std::move(contents), std::move(pDisk));
  };
  {
    MsgStore store;
    open(store, {});
    ASSERT_EQ(Add(store, Msg(5000, u"kept")), 0);
    store.RecordTimestamp(7);
  }
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

  LONGLONG llSteady = 1000;
  MsgStoreRetry retry;
  retry.now = [&llSteady] { return llSteady; };
  DebugCapture capture;
  MsgStore store;
  open(store, retry);
  const std::string text = capture.Text();
  EXPECT_EQ(text.rfind("[ERROR][MsgStoreDisk::Open]" + path + " cannot be opened for writing (rc=", 0), 0u) << text;
  EXPECT_NE(text.find("): messages are refused until it can (tried again every 5 s): make it and its folder "
                      "writable, or free space there\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(store.FindSmsMsgByDstPort(5000), 0);
  EXPECT_TRUE(store.IsTimestampRecorded(7));

  capture.Clear();
  auto refused = [&store] {
    auto pMsg = Msg(5001, u"new");
    const std::uint64_t key = MsgStore::TakenKey(*pMsg);
    return store.AddOnce(pMsg, key);
  };
  EXPECT_EQ(refused().refusal, MsgStoreRefusal::kNotWritten);
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  llSteady += 4999;  // within the pause: not tried again
  EXPECT_EQ(refused().refusal, MsgStoreRefusal::kNotWritten);
  EXPECT_EQ(capture.Text(), "");
  llSteady += 1;
  const MsgStoreAdded added = refused();
  EXPECT_EQ(added.refusal, MsgStoreRefusal::kNone);
  EXPECT_EQ(added.nIndex, 1);
  EXPECT_EQ(capture.Text(), "[INFO][MsgStoreDisk::Open]store.db is open for writing again: messages are kept again\n");

  MsgStore restarted;
  open(restarted, {});
  EXPECT_EQ(restarted.FindSmsMsgByDstPort(5000), 0);
  EXPECT_EQ(restarted.FindSmsMsgByDstPort(5001), 1);
  EXPECT_TRUE(restarted.IsTimestampRecorded(7));
}

// ---- waiting segments that never complete ----------------------------------------

// When full an old enough waiting segment gives its slot to anew message.
TEST(MsgStoreSegmentPolicy, FullStoreOldSegmentGivesItsSlot) {
  constexpr LONGLONG kDay = 24LL * 60 * 60 * 1000;
  constexpr LONGLONG kMaxAge = 3 * kDay;
  struct Case {
    const char* pszName;
    LONGLONG llMaxAge;
    LONGLONG llAgeOfOlder;  // of the segment in slot 7; the one in slot 3 is a day younger
    int nExpected;
  };
  const Case kCases[] = {
      {"no policy", 0, 10 * kDay, -1},
      {"not old enough", kMaxAge, kMaxAge, -1},
      {"the older one is past its age", kMaxAge, kMaxAge + 1, 7},
      {"both are: the older one goes", kMaxAge, kMaxAge + kDay + 1, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    LONGLONG llNow = 100 * kDay;
    MsgStore store;
    MsgStorePolicy policy;
    policy.llSegmentMaxAgeMs = c.llMaxAge;
    policy.now = [&llNow] { return llNow; };
    store.SetPolicy(policy);
    const LONGLONG llStart = llNow;
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      if (i == 7) llNow = llStart;
      if (i == 3) llNow = llStart + kDay;
      const int nIndex = i == 3 || i == 7 ? Add(store, Part(5002, u"part", 2, 1, static_cast<WORD>(i)))
                                          : Add(store, Msg(5000, u"whole"));
      ASSERT_EQ(nIndex, i);
      llNow = llStart;
    }
    llNow = llStart + c.llAgeOfOlder;

    // A new waiting part (a whole message takes the oldest part's slot
    // whatever its age).
    DebugCapture capture;
    EXPECT_EQ(Add(store, Part(5001, u"new", 2, 1, 99)), c.nExpected);
    if (c.nExpected < 0) {
      EXPECT_EQ(capture.Text(), "");
    } else {
      char line[240];
      std::snprintf(line, sizeof line,
                    "[INFO][MsgStore::AddMsg]the store is full: the waiting segment at msgIndex=%d (from +4471234567, "
                    "nDstPort=5002, reference %d, part 1 of 2, stored %lld s ago) gives its slot to a new message\n",
                    c.nExpected, c.nExpected, static_cast<long long>(c.llAgeOfOlder / 1000));
      EXPECT_EQ(capture.Text(), line);
      const auto* pNew = dynamic_cast<const SmsMsg*>(store.GetMsg(c.nExpected));
      ASSERT_NE(pNew, nullptr);
      EXPECT_EQ(pNew->m_nDstPort, 5001);
      // The other segment still waits and completes.
      bool bComplete = false;
      EXPECT_EQ(Add(store, Part(5002, u" two", 2, 2, 3), &bComplete), 3);
      EXPECT_TRUE(bComplete);
    }
  }
}

// ---- the start-up step ------------------------------------------------------------

TEST_F(MsgStoreDiskTest, TheSettingsAreReadWithTheirDefaults) {
  MsgStoreSettings settings = ReadMsgStoreSettings();
  EXPECT_TRUE(settings.bOnDisk);
  EXPECT_FALSE(settings.bSyncFull);
  EXPECT_EQ(settings.llSegmentMaxAgeMs, 259200LL * 1000);

  testsupport::WriteSettingDword(u"MessageStoreOnDisk", 0);
  testsupport::WriteSettingDword(u"MessageStoreSyncFull", 1);
  testsupport::WriteSettingDword(u"MessageStoreSegmentMaxAgeSeconds", 4000000);
  settings = ReadMsgStoreSettings();
  EXPECT_FALSE(settings.bOnDisk);
  EXPECT_TRUE(settings.bSyncFull);
  EXPECT_EQ(settings.llSegmentMaxAgeMs, 4000000LL * 1000);
  EXPECT_EQ(MsgStorePath(), m_path);
}

// On disk the store keeps its messages in store.db and old waiting segments
// give their slots to new parts when it is full; in memory it makes no file
// and waiting segments keep their slots from other parts.
TEST_F(MsgStoreDiskTest, TheSettingsChooseTheBackendAndThePolicy) {
  for (bool bOnDisk : {true, false}) {
    SCOPED_TRACE(bOnDisk ? "on disk" : "in memory");
    testsupport::TempDevice device;
    const std::string path = device.Root() + "/store.db";
    MsgStoreSettings settings;
    settings.bOnDisk = bOnDisk;
    settings.llSegmentMaxAgeMs = 1;  // every waiting segment is old by the time the store is full
    {
      MsgStore store;
      OpenMsgStore(store, settings, path);
      ASSERT_EQ(Add(store, Part(5002, u"part", 2, 1)), 0);
      for (int i = 1; i < MsgStore::kSlotCount; ++i) ASSERT_EQ(Add(store, Msg(5000, u"whole")), i);
      DebugCapture capture;
      // Past the age: the clock moves on while the store fills.
      while (true) {
        const int nIndex = Add(store, Part(5001, u"new", 2, 1, 9));
        if (bOnDisk && nIndex < 0) continue;  // the same millisecond as the part
        EXPECT_EQ(nIndex, bOnDisk ? 0 : -1);
        break;
      }
      EXPECT_EQ(std::filesystem::exists(path), bOnDisk);
    }
    MsgStore reopened;
    OpenMsgStore(reopened, settings, path);
    const auto* pNew = dynamic_cast<const SmsMsg*>(reopened.GetMsg(0));
    EXPECT_EQ(pNew != nullptr && pNew->m_nDstPort == 5001, bOnDisk);
  }
}

// ---- the summary for `ostrid daemon status` ----------------------------------------

TEST_F(MsgStoreDiskTest, TheSummaryReadsTheFileWithoutChangingIt) {
  MsgStoreSummary summary;
  std::string error;
  ASSERT_TRUE(ReadMsgStoreSummary(m_path, &summary, &error)) << error;
  EXPECT_FALSE(summary.bExists);
  EXPECT_FALSE(std::filesystem::exists(m_path));

  auto pStore = OpenStore();
  ASSERT_EQ(Add(*pStore, Msg(5001, u"b")), 0);
  ASSERT_EQ(Add(*pStore, Part(5002, u"p", 2, 1)), 1);
  ASSERT_EQ(Add(*pStore, Msg(5000, u"a")), 2);
  // While the store is open, as while the daemon runs, and after.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(ReadMsgStoreSummary(m_path, &summary, &error)) << error;
    EXPECT_TRUE(summary.bExists);
    EXPECT_EQ(summary.messagePorts, (std::vector<INT>{5001, 5000}));
    EXPECT_EQ(summary.segmentPorts, (std::vector<INT>{5002}));
    pStore.reset();
  }

  // What the daemon's opening would not take, the summary does not read
  // either; the file stays as it is.
  Sql(m_path, "UPDATE slots SET address = x'41' WHERE slot = 1");
  const std::string spoiled = FileText(m_path);
  EXPECT_FALSE(ReadMsgStoreSummary(m_path, &summary, &error));
  EXPECT_EQ(error, "1 row does not decode");
  EXPECT_EQ(FileText(m_path), spoiled);

  std::ofstream(m_path, std::ios::binary | std::ios::trunc) << "not a store";
  EXPECT_FALSE(ReadMsgStoreSummary(m_path, &summary, &error));
  EXPECT_EQ(error, "rc=26, file is not a database");
  EXPECT_EQ(FileText(m_path), "not a store");
}

}  // namespace
