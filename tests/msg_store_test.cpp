// The message store: slots, searches, reassembly of concatenated SMS, the
// recorded time stamps, and a full disk under it (through the failing
// backend: what is refused, what is made in memory all the same, and that a
// restart finds what the store reported kept).
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/MsgStore.h"
#include "daemon/MsgStoreFailing.h"
#include "tests/support/TestSupport.h"

namespace {

std::unique_ptr<SmsMsg> TextMsg(const std::u16string& text, INT nDstPort = 5000, LONGLONG llTimestamp = 0) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nDstPort;
  pMsg->m_nSrcPort = 0;
  pMsg->m_strAddress = u"+4471234567";
  pMsg->m_strText = text;
  pMsg->m_llTimestamp = llTimestamp;
  return pMsg;
}

std::unique_ptr<SmsMsg> Segment(const std::u16string& text, BYTE cMaxNum, BYTE cSeqNum, WORD wRef = 0x2A,
                                BYTE cRefBits = 8) {
  auto pMsg = TextMsg(text, 5000, 1000 + cSeqNum);
  pMsg->m_wRefNum = wRef;
  pMsg->m_cRefNumBits = cRefBits;
  pMsg->m_cMaxNum = cMaxNum;
  pMsg->m_cSeqNum = cSeqNum;
  return pMsg;
}

std::unique_ptr<SmsMsg> BinarySegment(const std::vector<BYTE>& bytes, BYTE cMaxNum, BYTE cSeqNum) {
  auto pMsg = Segment(u"", cMaxNum, cSeqNum);
  pMsg->m_bIsBinary = true;
  pMsg->m_binData = ByteArray(bytes.data(), static_cast<int>(bytes.size()));
  return pMsg;
}

int Add(MsgStore& store, std::unique_ptr<SmsMsg> pMsg, bool* pbComplete = nullptr) {
  bool bComplete = false;
  int nIndex = store.AddMsg(pMsg, bComplete);
  if (pbComplete != nullptr) *pbComplete = bComplete;
  return nIndex;
}

const SmsMsg& At(MsgStore& store, int nIndex) {
  const auto* pMsg = dynamic_cast<const SmsMsg*>(store.GetMsg(nIndex));
  EXPECT_NE(pMsg, nullptr) << "slot " << nIndex;
  static const SmsMsg kNone;
  return pMsg != nullptr ? *pMsg : kNone;
}

int CountStored(MsgStore& store) {
  int n = 0;
  for (int i = 0; i < MsgStore::kSlotCount; ++i) n += store.GetMsg(i) != nullptr ? 1 : 0;
  return n;
}

std::vector<BYTE> PayloadOf(const SmsMsg& msg) {
  ByteArray out;
  msg.GetPayloadBytes(out);
  return out.Bytes();
}

std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

TEST(MsgStoreSlots, EmptyStoreFindsNothingAndRemovesNothing) {
  MsgStore store;
  EXPECT_EQ(store.FindSmsMsgByDstPort(5000), -1);
  EXPECT_EQ(store.FindSmsMsgByTimestamp(0), -1);
  EXPECT_EQ(store.GetMsg(0), nullptr);
  store.RemoveMsg(0);
  EXPECT_FALSE(store.IsTimestampRecorded(0));
}

TEST(MsgStoreSlots, IndexOutsideTheSlotsThrows) {
  MsgStore store;
  for (INT nIndex : {-1, 512, INT32_MIN, INT32_MAX}) {
    try {
      store.GetMsg(nIndex);
      ADD_FAILURE() << "GetMsg(" << nIndex << ") did not throw";
    } catch (const IllegalArgumentException& e) {
      EXPECT_EQ(e.m_hr, E_INVALIDARG);
      EXPECT_EQ(e.m_strMessage, u"msgIndex out of bound");
    }
    EXPECT_THROW(store.RemoveMsg(nIndex), IllegalArgumentException);
  }
}

TEST(MsgStoreSlots, NewMessageTakesTheLowestFreeSlot) {
  MsgStore store;
  EXPECT_EQ(Add(store, TextMsg(u"a")), 0);
  EXPECT_EQ(Add(store, TextMsg(u"b")), 1);
  EXPECT_EQ(Add(store, TextMsg(u"c")), 2);
  store.RemoveMsg(1);
  EXPECT_EQ(store.GetMsg(1), nullptr);
  EXPECT_EQ(Add(store, TextMsg(u"d")), 1);
  EXPECT_EQ(At(store, 1).m_strText, u"d");
}

TEST(MsgStoreSlots, FullStoreRefusesAndLeavesTheMessageWithTheCaller) {
  MsgStore store;
  for (int i = 0; i < MsgStore::kSlotCount; ++i) ASSERT_EQ(Add(store, TextMsg(u"x")), i);
  auto pMsg = TextMsg(u"one too many");
  bool bComplete = false;
  EXPECT_EQ(store.AddMsg(pMsg, bComplete), -1);
  ASSERT_NE(pMsg, nullptr);
  EXPECT_EQ(pMsg->m_strText, u"one too many");

  std::unique_ptr<GenericMsg> pGeneric = TextMsg(u"also refused");
  EXPECT_EQ(store.InsertMsg(pGeneric), -1);
  EXPECT_NE(pGeneric, nullptr);

  // A segment that completes a message always finds the slot its partner
  // leaves, even in a full store.
  MsgStore full;
  ASSERT_EQ(Add(full, Segment(u"A", 2, 1)), 0);
  for (int i = 1; i < MsgStore::kSlotCount; ++i) ASSERT_EQ(Add(full, TextMsg(u"x", 6000)), i);
  bool bDone = false;
  EXPECT_EQ(Add(full, Segment(u"B", 2, 2), &bDone), 0);
  EXPECT_TRUE(bDone);
  EXPECT_EQ(At(full, 0).m_strText, u"AB");
}

TEST(MsgStoreSearch, LowestIndexWinsAndTheMessageStays) {
  MsgStore store;
  Add(store, TextMsg(u"other", 6000, 7));
  Add(store, TextMsg(u"first", 5000, 7));
  Add(store, TextMsg(u"second", 5000, 8));
  EXPECT_EQ(store.FindSmsMsgByDstPort(5000), 1);
  EXPECT_EQ(store.FindSmsMsgByDstPort(6000), 0);
  EXPECT_EQ(store.FindSmsMsgByDstPort(7000), -1);
  EXPECT_EQ(store.FindSmsMsgByTimestamp(7), 0);
  EXPECT_EQ(store.FindSmsMsgByTimestamp(8), 2);
  EXPECT_EQ(store.FindSmsMsgByTimestamp(9), -1);
  EXPECT_EQ(CountStored(store), 3);
}

TEST(MsgStoreSearch, OnlySmsMessagesAreFound) {
  struct OtherMsg : GenericMsg {};
  MsgStore store;
  std::unique_ptr<GenericMsg> pOther = std::make_unique<OtherMsg>();
  ASSERT_EQ(store.InsertMsg(pOther), 0);
  Add(store, TextMsg(u"sms", 5000, 0));
  EXPECT_EQ(store.FindSmsMsgByDstPort(5000), 1);
  EXPECT_EQ(store.FindSmsMsgByTimestamp(0), 1);
}

TEST(MsgStoreSearch, WaitingSegmentsAreNotOfferedAsMessages) {
  MsgStore store;
  bool bComplete = true;
  ASSERT_EQ(Add(store, Segment(u"part", 2, 1), &bComplete), 0);
  EXPECT_FALSE(bComplete);
  Add(store, TextMsg(u"whole", 5000, 1001));
  EXPECT_EQ(store.FindSmsMsgByDstPort(5000), 1);
  EXPECT_EQ(store.FindSmsMsgByTimestamp(1001), 1);
}

TEST(MsgStoreSearch, RemovingAPortsMessagesTakesSegmentsToo) {
  MsgStore store;
  Add(store, Segment(u"part", 2, 1));
  Add(store, TextMsg(u"whole", 5000));
  Add(store, TextMsg(u"kept", 6000));
  store.RemoveSmsMsgsByDstPort(5000);
  EXPECT_EQ(CountStored(store), 1);
  EXPECT_EQ(At(store, 2).m_strText, u"kept");
}

TEST(MsgStoreAssembly, ThreeSegmentsInTheOrder231BecomeOneMessage) {
  MsgStore store;
  Add(store, TextMsg(u"unrelated", 7000));  // slot 0
  bool bComplete = true;
  EXPECT_EQ(Add(store, Segment(u"two ", 3, 2), &bComplete), 1);
  EXPECT_FALSE(bComplete);
  EXPECT_EQ(Add(store, Segment(u"three", 3, 3), &bComplete), 2);
  EXPECT_FALSE(bComplete);
  EXPECT_EQ(Add(store, Segment(u"one ", 3, 1), &bComplete), 1);
  EXPECT_TRUE(bComplete);

  EXPECT_EQ(CountStored(store), 2);
  EXPECT_EQ(store.GetMsg(2), nullptr);
  const SmsMsg& whole = At(store, 1);
  EXPECT_EQ(whole.m_strText, u"one two three");
  EXPECT_EQ(whole.m_cSeqNum, 1);
  EXPECT_EQ(whole.m_cMaxNum, 3);
  EXPECT_EQ(whole.m_llTimestamp, 1001);
  EXPECT_EQ(store.FindSmsMsgByDstPort(5000), 1);
}

TEST(MsgStoreAssembly, OneSegmentMessageIsCompleteAtOnce) {
  MsgStore store;
  bool bComplete = false;
  EXPECT_EQ(Add(store, Segment(u"alone", 1, 1), &bComplete), 0);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(At(store, 0).m_strText, u"alone");
}

TEST(MsgStoreAssembly, SegmentsOfDifferentMessagesAreNeverJoined) {
  struct Case {
    const char* name;
    void (*change)(SmsMsg&);
  };
  const Case cases[] = {
      {"segment count", [](SmsMsg& m) { m.m_cMaxNum = 3; }},
      {"reference width", [](SmsMsg& m) { m.m_cRefNumBits = 16; }},
      {"reference", [](SmsMsg& m) { m.m_wRefNum = 0x2B; }},
      {"sender", [](SmsMsg& m) { m.m_strAddress = u"+4471234568"; }},
      {"destination port", [](SmsMsg& m) { m.m_nDstPort = 5001; }},
      {"source port", [](SmsMsg& m) { m.m_nSrcPort = 1; }},
      {"binary flag", [](SmsMsg& m) { m.m_bIsBinary = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgStore store;
    Add(store, Segment(u"first", 2, 1));
    auto pOther = Segment(u"second", 2, 2);
    c.change(*pOther);
    if (pOther->m_cMaxNum == 3) pOther->m_cSeqNum = 2;
    bool bComplete = true;
    EXPECT_EQ(Add(store, std::move(pOther), &bComplete), 1);
    EXPECT_FALSE(bComplete);
    EXPECT_EQ(CountStored(store), 2);
    EXPECT_EQ(At(store, 0).m_strText, u"first");
  }
}

TEST(MsgStoreAssembly, BinarySegmentsAreJoinedByteForByte) {
  MsgStore store;
  std::vector<BYTE> first = {0x00, 0xFF, 0x10};
  std::vector<BYTE> second = {0x00, 0x00, 0x80, 0x7F};
  Add(store, BinarySegment(second, 2, 2));
  bool bComplete = false;
  EXPECT_EQ(Add(store, BinarySegment(first, 2, 1), &bComplete), 0);
  EXPECT_TRUE(bComplete);
  const SmsMsg& whole = At(store, 0);
  EXPECT_TRUE(whole.m_bIsBinary);
  EXPECT_EQ(PayloadOf(whole), (std::vector<BYTE>{0x00, 0xFF, 0x10, 0x00, 0x00, 0x80, 0x7F}));
}

TEST(MsgStoreAssembly, RepeatedSegmentReplacesTheWaitingOneAndCountsOnce) {
  MsgStore store;
  Add(store, Segment(u"old one ", 3, 1));
  bool bComplete = true;
  EXPECT_EQ(Add(store, Segment(u"new one ", 3, 1), &bComplete), 0);
  EXPECT_FALSE(bComplete);
  EXPECT_EQ(CountStored(store), 1);
  EXPECT_EQ(Add(store, Segment(u"two ", 3, 2), &bComplete), 1);
  EXPECT_FALSE(bComplete);
  EXPECT_EQ(Add(store, Segment(u"two again ", 3, 2), &bComplete), 1);
  EXPECT_FALSE(bComplete);
  EXPECT_EQ(Add(store, Segment(u"three", 3, 3), &bComplete), 0);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(CountStored(store), 1);
  EXPECT_EQ(At(store, 0).m_strText, u"new one two again three");
}

TEST(MsgStoreAssembly, SequenceNumberOutsideTheCountIsStoredAsAWholeMessage) {
  for (BYTE cSeqNum : {BYTE{0}, BYTE{3}, BYTE{255}}) {
    SCOPED_TRACE(static_cast<int>(cSeqNum));
    MsgStore store;
    Add(store, Segment(u"waiting", 2, 1));
    bool bComplete = false;
    EXPECT_EQ(Add(store, Segment(u"odd", 2, cSeqNum), &bComplete), 1);
    EXPECT_TRUE(bComplete);
    const SmsMsg& odd = At(store, 1);
    EXPECT_EQ(odd.m_strText, u"odd");
    EXPECT_EQ(odd.m_cMaxNum, 0);
    EXPECT_EQ(odd.m_cSeqNum, 0);
    EXPECT_EQ(odd.m_cRefNumBits, 0);
    // The waiting segment still completes with its real partner.
    EXPECT_EQ(Add(store, Segment(u" two", 2, 2), &bComplete), 0);
    EXPECT_TRUE(bComplete);
    EXPECT_EQ(At(store, 0).m_strText, u"waiting two");
  }
}

TEST(MsgStoreAssembly, AStoredWholeMessageIsNeverJoinedIntoALaterOne) {
  // Concatenation references repeat: a second message with the reference of
  // one that still waits for the VM must not swallow it.
  MsgStore store;
  Add(store, Segment(u"A1", 2, 1));
  Add(store, Segment(u"A2", 2, 2));
  ASSERT_EQ(At(store, 0).m_strText, u"A1A2");
  bool bComplete = true;
  EXPECT_EQ(Add(store, Segment(u"B1", 2, 1), &bComplete), 1);
  EXPECT_FALSE(bComplete);
  EXPECT_EQ(Add(store, Segment(u"B2", 2, 2), &bComplete), 1);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(At(store, 0).m_strText, u"A1A2");
  EXPECT_EQ(At(store, 1).m_strText, u"B1B2");
  // Nor is it replaced as a repeated segment.
  EXPECT_EQ(Add(store, Segment(u"C2", 2, 2), &bComplete), 2);
  EXPECT_EQ(CountStored(store), 3);
}

TEST(MsgStorePayload, TextIsUtf8UpToTheFirstZero) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {u"Hi", "Hi"},
      {u"", ""},
      {u"ab\u0000cd", "ab"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SmsMsg msg;
    msg.m_strText = c.text;
    EXPECT_EQ(PayloadOf(msg), Bytes(c.bytes));
  }
}

TEST(MsgStorePayload, BinaryBytesComeUnchangedAndReplaceTheOutput) {
  SmsMsg msg;
  msg.m_bIsBinary = true;
  msg.m_strText = u"ignored";
  std::vector<BYTE> bytes = {0x00, 0x01, 0x00, 0xFE};
  msg.m_binData = ByteArray(bytes.data(), 4);
  ByteArray out(Bytes("stale").data(), 5);
  msg.GetPayloadBytes(out);
  EXPECT_EQ(out.Bytes(), bytes);
}

TEST(MsgStoreTimestamps, RecordedListIsIndependentOfTheSlots) {
  MsgStore store;
  int nIndex = Add(store, TextMsg(u"Hi", 5000, 1243814400000LL));
  store.RecordTimestamp(1243814400000LL);
  store.RemoveMsg(nIndex);
  EXPECT_TRUE(store.IsTimestampRecorded(1243814400000LL));
  EXPECT_EQ(store.FindSmsMsgByTimestamp(1243814400000LL), -1);
  EXPECT_FALSE(store.IsTimestampRecorded(1243814400001LL));
  store.RecordTimestamp(-5);
  store.RecordTimestamp(-5);
  EXPECT_TRUE(store.IsTimestampRecorded(-5));
}

TEST(MsgStoreLocking, LockIsReentrantAndHeldAcrossASequence) {
  MsgStore store;
  Add(store, TextMsg(u"Hi"));
  store.Lock();
  int nIndex = store.FindSmsMsgByDstPort(5000);
  std::thread reader([&] { EXPECT_EQ(store.FindSmsMsgByDstPort(5000), -1); });
  store.RemoveMsg(nIndex);
  store.Unlock();
  reader.join();
}

// ---- a full disk under the store ------------------------------------------------

constexpr const char* kDiskFullLine =
    "[ERROR][MsgStoreDisk::Write]store.db: COMMIT failed (rc=13, database or disk is full), nothing written\n";
// A store.db that is not open said why once, when it was opened.
constexpr const char* kNotOpenLine = "";

// One slot's message as text, or "empty".
std::string Describe(MsgStore& store, int nIndex) {
  const auto* pMsg = dynamic_cast<const SmsMsg*>(store.GetMsg(nIndex));
  if (pMsg == nullptr) return "empty";
  return std::to_string(pMsg->m_nDstPort) + " part " + std::to_string(pMsg->m_cSeqNum) + "/" +
         std::to_string(pMsg->m_cMaxNum) + " " + std::string(pMsg->m_strText.begin(), pMsg->m_strText.end());
}

// A store written through to a failing backend that the test steers.
class MsgStoreFullDisk : public ::testing::Test {
 protected:
  MsgStoreFullDisk() {
    auto pBackend = std::make_unique<MsgStoreFailing>();
    m_pBackend = pBackend.get();
    m_store.Restore({}, std::move(pBackend));
  }

  // What a restarted daemon would find: a store filled from the backend.
  std::unique_ptr<MsgStore> Restarted() const {
    auto pStore = std::make_unique<MsgStore>();
    pStore->Restore(m_pBackend->Contents(), nullptr);
    return pStore;
  }

  // The restarted store holds what this one holds: every slot, the whole
  // messages found by port, the recorded time stamps asked about.
  void ExpectARestartFindsTheSame(const std::vector<LONGLONG>& stamps = {}) {
    auto pRestarted = Restarted();
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      EXPECT_EQ(Describe(*pRestarted, i), Describe(m_store, i)) << "slot " << i;
    }
    for (INT nPort : {5000, 5001}) {
      EXPECT_EQ(pRestarted->FindSmsMsgByDstPort(nPort), m_store.FindSmsMsgByDstPort(nPort)) << nPort;
    }
    for (LONGLONG ll : stamps) {
      EXPECT_EQ(pRestarted->IsTimestampRecorded(ll), m_store.IsTimestampRecorded(ll)) << ll;
    }
  }

  MsgStore m_store;
  MsgStoreFailing* m_pBackend = nullptr;
};

TEST_F(MsgStoreFullDisk, AMessageThatCannotBeWrittenIsRefusedWithTheDiskStoresLine) {
  struct Case {
    MsgStoreFailing::Failure failure;
    const char* pszLine;
  };
  for (const Case& c : {Case{MsgStoreFailing::Failure::kDiskFull, kDiskFullLine},
                        Case{MsgStoreFailing::Failure::kNotOpen, kNotOpenLine}}) {
    SCOPED_TRACE(c.pszLine);
    MsgStore store;
    auto pBackend = std::make_unique<MsgStoreFailing>();
    MsgStoreFailing& backend = *pBackend;
    store.Restore({}, std::move(pBackend));
    ASSERT_EQ(Add(store, TextMsg(u"kept")), 0);
    backend.SetFailure(c.failure);

    testsupport::DebugCapture capture;
    auto pMsg = TextMsg(u"refused", 5001);
    bool bComplete = false;
    EXPECT_EQ(store.AddMsg(pMsg, bComplete), -1);
    ASSERT_NE(pMsg, nullptr);  // still the caller's
    EXPECT_EQ(pMsg->m_strText, u"refused");
    std::unique_ptr<GenericMsg> pOther = std::make_unique<GenericMsg>();
    EXPECT_EQ(store.InsertMsg(pOther), -1);
    EXPECT_NE(pOther, nullptr);
    EXPECT_EQ(capture.Text(), std::string(c.pszLine) + c.pszLine);
    EXPECT_EQ(store.GetMsg(1), nullptr);
    EXPECT_EQ(store.FindSmsMsgByDstPort(5001), -1);
    EXPECT_EQ(store.FindSmsMsgByDstPort(5000), 0);
  }
}

// A read or a discarded message is taken out whatever the disk says, and a
// time stamp recorded; they are written with the next change that can be.
// Until then a restart may find a removed message again, never lose one.
TEST_F(MsgStoreFullDisk, WhatIsMadeInMemoryAllTheSameIsWrittenWithTheNextChange) {
  struct Case {
    const char* pszName;
    std::function<void(MsgStore&)> change;
  };
  const Case kCases[] = {
      {"RemoveMsg", [](MsgStore& store) { store.RemoveMsg(0); }},
      {"TakeMsg", [](MsgStore& store) { EXPECT_NE(store.TakeMsg(0), nullptr); }},
      {"RemoveSmsMsgsByDstPort", [](MsgStore& store) { store.RemoveSmsMsgsByDstPort(5000); }},
      {"RecordTimestamp", [](MsgStore& store) { store.RecordTimestamp(99); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    MsgStore store;
    auto pBackend = std::make_unique<MsgStoreFailing>();
    MsgStoreFailing& backend = *pBackend;
    store.Restore({}, std::move(pBackend));
    ASSERT_EQ(Add(store, TextMsg(u"read", 5000)), 0);
    ASSERT_EQ(Add(store, Segment(u"waits", 2, 1)), 1);
    backend.SetFailure(MsgStoreFailing::Failure::kDiskFull);

    testsupport::DebugCapture capture;
    c.change(store);
    EXPECT_EQ(capture.Text(), kDiskFullLine);
    const bool bRecord = c.pszName == std::string("RecordTimestamp");
    EXPECT_EQ(store.GetMsg(0) == nullptr, !bRecord);
    EXPECT_EQ(store.IsTimestampRecorded(99), bRecord);
    // A restart now finds the message still there, and no record.
    {
      MsgStore restarted;
      restarted.Restore(backend.Contents(), nullptr);
      EXPECT_EQ(Describe(restarted, 0), "5000 part 0/0 read");
      EXPECT_FALSE(restarted.IsTimestampRecorded(99));
    }

    backend.SetFailure(MsgStoreFailing::Failure::kNone);
    ASSERT_EQ(Add(store, TextMsg(u"next", 5001)), bRecord ? 2 : 0);
    MsgStore restarted;
    restarted.Restore(backend.Contents(), nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Describe(restarted, i), Describe(store, i)) << i;
    EXPECT_EQ(restarted.IsTimestampRecorded(99), bRecord);
  }
}

// A segment or an assembly that cannot be written leaves the waiting ones waiting.
TEST_F(MsgStoreFullDisk, UnwritableSegmentLeavesOthersWaiting) {
  ASSERT_EQ(Add(m_store, Segment(u"one ", 2, 1)), 0);
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kDiskFull);
  testsupport::DebugCapture capture;

  // The part that completes the message: refused, the first part still waits.
  auto pLast = Segment(u"two", 2, 2);
  bool bComplete = false;
  EXPECT_EQ(m_store.AddMsg(pLast, bComplete), -1);
  ASSERT_NE(pLast, nullptr);
  EXPECT_EQ(pLast->m_strText, u"two");
  // A part of another message: refused.
  EXPECT_EQ(Add(m_store, Segment(u"other", 3, 1, 0x2B)), -1);
  EXPECT_EQ(capture.Text(), std::string(kDiskFullLine) + kDiskFullLine);
  EXPECT_EQ(Describe(m_store, 0), "5000 part 1/2 one ");
  EXPECT_EQ(m_store.GetMsg(1), nullptr);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
  ExpectARestartFindsTheSame();

  // The same part once the disk has room completes the message.
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kNone);
  EXPECT_EQ(m_store.AddMsg(pLast, bComplete), 0);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(Describe(m_store, 0), "5000 part 2/2 one two");
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 0);
  ExpectARestartFindsTheSame();
}

// When the store is full and an old waiting segment would give its slot, a
// refused write gives up nothing.
TEST_F(MsgStoreFullDisk, AWaitingSegmentDoesNotGiveItsSlotForARefusedMessage) {
  LONGLONG llNow = 1000;
  MsgStorePolicy policy;
  policy.llSegmentMaxAgeMs = 10;
  policy.now = [&llNow] { return llNow; };
  m_store.SetPolicy(policy);
  ASSERT_EQ(Add(m_store, Segment(u"old", 2, 1)), 0);
  for (int i = 1; i < MsgStore::kSlotCount; ++i) ASSERT_EQ(Add(m_store, TextMsg(u"whole", 5001)), i);
  llNow += 11;
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kDiskFull);

  testsupport::DebugCapture capture;
  EXPECT_EQ(Add(m_store, TextMsg(u"new", 5000)), -1);
  EXPECT_EQ(capture.Text(), kDiskFullLine);
  EXPECT_EQ(Describe(m_store, 0), "5000 part 1/2 old");
  ExpectARestartFindsTheSame();
}

}  // namespace
