// What the message store bounds, so that nobody can shut it and it never
// grows without end: the waiting segments of one sender and of one port, a
// whole message taking the slot of the oldest waiting segment when the store
// is full, the recorded time stamps by number and by age; and the keys of
// the messages taken, which tell a delivery made again (the network did not
// hear the answer) from a new message, also across a restart.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/MsgStore.h"
#include "daemon/MsgStoreBackend.h"
#include "daemon/MsgStoreFailing.h"
#include "daemon/MsgStoreMemory.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr LONGLONG kDayMs = 24LL * 60 * 60 * 1000;

std::unique_ptr<SmsMsg> Whole(const std::u16string& text, INT nDstPort = 5000,
                              const std::u16string& sender = u"+4471234567", LONGLONG llTimestamp = 1243814400000LL) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nDstPort;
  pMsg->m_nSrcPort = 16000;
  pMsg->m_strAddress = sender;
  pMsg->m_strText = text;
  pMsg->m_llTimestamp = llTimestamp;
  return pMsg;
}

// "part 1 of 2" with reference wRef.
std::unique_ptr<SmsMsg> FirstOfTwo(WORD wRef, INT nDstPort = 5000, const std::u16string& sender = u"+4471234567") {
  auto pMsg = Whole(u"part", nDstPort, sender);
  pMsg->m_wRefNum = wRef;
  pMsg->m_cRefNumBits = 16;
  pMsg->m_cMaxNum = 2;
  pMsg->m_cSeqNum = 1;
  return pMsg;
}

MsgStoreAdded AddOnce(MsgStore& store, std::unique_ptr<SmsMsg> pMsg) {
  const std::uint64_t key = MsgStore::TakenKey(*pMsg);
  return store.AddOnce(pMsg, key);
}

int CountStored(MsgStore& store) {
  int n = 0;
  for (int i = 0; i < MsgStore::kSlotCount; ++i) n += store.GetMsg(i) != nullptr ? 1 : 0;
  return n;
}

// A store with the daemon's default bounds, a clock of the test's and a
// backend in memory that a "restart" restores from.
class BoundedStore : public ::testing::Test {
 protected:
  BoundedStore() { Make(m_store, {}); }

  MsgStorePolicy Policy() {
    MsgStorePolicy policy;
    policy.llSegmentMaxAgeMs = 3 * kDayMs;
    policy.nSegmentsPerSender = MsgStore::kSlotCount / 4;
    policy.nSegmentsPerPort = MsgStore::kSlotCount / 4;
    policy.nRecordedMax = 100000;
    policy.llRecordedMaxAgeMs = 30 * kDayMs;
    policy.now = [this] { return m_llNow; };
    return policy;
  }
  void Make(MsgStore& store, const MsgStoreContents& contents, const MsgStorePolicy* pPolicy = nullptr) {
    store.SetPolicy(pPolicy != nullptr ? *pPolicy : Policy());
    auto pBackend = std::make_unique<MsgStoreFailing>(contents);
    m_pBackend = pBackend.get();
    store.Restore(contents, std::move(pBackend));
  }

  LONGLONG m_llNow = 1767225600000LL;  // 2026-01-01
  testsupport::DebugCapture m_log;
  MsgStore m_store;
  MsgStoreFailing* m_pBackend = nullptr;
};

// 512 first parts with different references from one sender to one port:
// the sender's bound stops them at 128, the rest refused with why, and every
// other sender and port is served, also after a restart.
TEST_F(BoundedStore, PartsThatNeverCompleteFillNoMoreThanTheSendersShare) {
  for (int i = 0; i < MsgStore::kSlotCount; ++i) {
    const MsgStoreAdded added = AddOnce(m_store, FirstOfTwo(static_cast<WORD>(i)));
    ASSERT_EQ(added.nIndex >= 0, i < 128) << i;
    if (i >= 128) {
      EXPECT_EQ(added.refusal, MsgStoreRefusal::kSenderBound) << i;
    }
  }
  // Another sender's parts to the same port meet the port's bound.
  for (int i = 0; i < 128; ++i) {
    const MsgStoreAdded added = AddOnce(m_store, FirstOfTwo(static_cast<WORD>(i), 5000, u"+3361234567"));
    ASSERT_EQ(added.refusal, MsgStoreRefusal::kPortBound) << i;
  }
  EXPECT_EQ(AddOnce(m_store, FirstOfTwo(1, 5001, u"+3361234567")).nIndex, 128);
  EXPECT_EQ(AddOnce(m_store, Whole(u"to another port", 5002, u"+3361234567")).nIndex, 129);
  // The part that completes a waiting message is no new waiting part.
  auto pSecond = FirstOfTwo(5);
  pSecond->m_cSeqNum = 2;
  const MsgStoreAdded completed = AddOnce(m_store, std::move(pSecond));
  EXPECT_TRUE(completed.bComplete);
  EXPECT_GE(completed.nIndex, 0);
  EXPECT_EQ(m_log.Text(), "");

  MsgStore restarted;
  Make(restarted, m_pBackend->Contents());
  // The completed message made room for one part of the sender's, no more.
  EXPECT_GE(AddOnce(restarted, FirstOfTwo(999)).nIndex, 0);
  EXPECT_EQ(AddOnce(restarted, FirstOfTwo(1000)).refusal, MsgStoreRefusal::kSenderBound);
  EXPECT_GE(AddOnce(restarted, Whole(u"after the restart", 5003)).nIndex, 0);
}

// A store full of waiting parts (no bounds): a new part is refused, a whole
// message takes the slot of the oldest part, young as it is, with one INFO
// line naming what was given up.
TEST_F(BoundedStore, WhenFullAWholeMessageTakesTheSlotOfTheOldestWaitingPart) {
  MsgStorePolicy policy = Policy();
  policy.nSegmentsPerSender = 0;
  policy.nSegmentsPerPort = 0;
  MsgStore store;
  Make(store, {}, &policy);
  for (int i = 0; i < MsgStore::kSlotCount; ++i) {
    m_llNow += 1000;
    ASSERT_EQ(AddOnce(store, FirstOfTwo(static_cast<WORD>(i), 5000, i == 0 ? u"+3361234567" : u"+4471234567")).nIndex,
              i);
  }
  m_llNow += 1000;
  const MsgStoreAdded part = AddOnce(store, FirstOfTwo(4242));
  EXPECT_EQ(part.nIndex, -1);
  EXPECT_EQ(part.refusal, MsgStoreRefusal::kFull);
  EXPECT_EQ(m_log.Text(), "");

  const MsgStoreAdded whole = AddOnce(store, Whole(u"whole", 5001));
  EXPECT_EQ(whole.nIndex, 0);
  EXPECT_TRUE(whole.bComplete);
  EXPECT_EQ(m_log.Text(),
            "[INFO][MsgStore::AddMsg]the store is full: the waiting segment at msgIndex=0 (from +3361234567, "
            "nDstPort=5000, reference 0, part 1 of 2, stored 512 s ago) gives its slot to a new message\n");
  EXPECT_EQ(store.FindSmsMsgByDstPort(5001), 0);
  EXPECT_EQ(CountStored(store), MsgStore::kSlotCount);
  // Once only whole messages are left, a whole one is refused.
  MsgStore wholeOnly;
  Make(wholeOnly, {}, &policy);
  for (int i = 0; i < MsgStore::kSlotCount; ++i) {
    const std::string text = "whole " + std::to_string(i);
    ASSERT_EQ(AddOnce(wholeOnly, Whole(std::u16string(text.begin(), text.end()))).nIndex, i);
  }
  EXPECT_EQ(AddOnce(wholeOnly, Whole(u"one more")).refusal, MsgStoreRefusal::kFull);
}

// A store full of whole messages the VM has not read, and a few young parts
// of messages still arriving: a whole message is refused (the network tries
// it again) and no part the store took is given up, since its message would
// be lost. From a quarter of the store in parts on, the oldest gives way.
TEST_F(BoundedStore, AStoreFullOfUnreadMessagesRefusesRatherThanGiveUpAYoungPart) {
  MsgStorePolicy policy = Policy();
  policy.nSegmentsPerSender = 0;
  policy.nSegmentsPerPort = 0;
  for (const int nParts : {1, MsgStore::kSlotCount / 4 - 1, MsgStore::kSlotCount / 4}) {
    SCOPED_TRACE(nParts);
    m_log.Clear();
    MsgStore store;
    Make(store, {}, &policy);
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      const std::string text = "whole " + std::to_string(i);
      ASSERT_GE(i < nParts ? AddOnce(store, FirstOfTwo(static_cast<WORD>(i))).nIndex
                           : AddOnce(store, Whole(std::u16string(text.begin(), text.end()))).nIndex,
                0);
    }
    const MsgStoreAdded whole = AddOnce(store, Whole(u"one more"));
    if (nParts < MsgStore::kSlotCount / 4) {
      EXPECT_EQ(whole.refusal, MsgStoreRefusal::kFull);
      EXPECT_EQ(m_log.Text(), "");
      // Every part is still there: the second part completes its message.
      auto pSecond = FirstOfTwo(0);
      pSecond->m_cSeqNum = 2;
      EXPECT_TRUE(AddOnce(store, std::move(pSecond)).bComplete);
    } else {
      EXPECT_EQ(whole.nIndex, 0);
      EXPECT_NE(m_log.Text().find("gives its slot to a new message"), std::string::npos);
    }
  }
}

// The store tells of room once per refusal: after a full store refused, the
// first slot emptied (by a read, a removal or a port's removal) calls back
// once, with the lock let go; slots emptied without a refusal before call
// nothing.
TEST_F(BoundedStore, RoomIsToldOnceAfterARefusalWhenASlotEmpties) {
  using Empty = std::function<void(MsgStore&, INT)>;
  const std::vector<std::pair<const char*, Empty>> empties = {
      {"TakeMsg", [](MsgStore& store, INT i) { EXPECT_NE(store.TakeMsg(i), nullptr); }},
      {"RemoveMsg", [](MsgStore& store, INT i) { store.RemoveMsg(i); }},
      {"RemoveSmsMsgsByDstPort", [](MsgStore& store, INT) { store.RemoveSmsMsgsByDstPort(6000); }},
  };
  for (const auto& [name, empty] : empties) {
    SCOPED_TRACE(name);
    MsgStore store;
    Make(store, {});
    int told = 0;
    store.OnRoomAfterRefusal([&] {
      // The lock is let go: the store may be used from the callback.
      EXPECT_EQ(CountStored(store), MsgStore::kSlotCount - 1);
      ++told;
    });
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      const std::string text = "whole " + std::to_string(i);
      ASSERT_GE(AddOnce(store, Whole(std::u16string(text.begin(), text.end()), i == 7 ? 6000 : 5000)).nIndex, 0);
    }
    // A slot emptied and filled again before any refusal tells nothing.
    store.RemoveMsg(3);
    ASSERT_EQ(AddOnce(store, Whole(u"again")).nIndex, 3);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(AddOnce(store, Whole(u"refused")).refusal, MsgStoreRefusal::kFull);
    EXPECT_EQ(AddOnce(store, Whole(u"refused too")).refusal, MsgStoreRefusal::kFull);
    EXPECT_EQ(told, 0);
    empty(store, 7);
    EXPECT_EQ(told, 1);
    // Further room without a new refusal tells nothing.
    store.RemoveMsg(8);
    EXPECT_EQ(told, 1);
  }
}

// The same message delivered again is taken once: a lone message by sender,
// time and payload, a part by sender, time, reference and number, also once
// it was assembled, read and removed, and after a restart. A message that
// differs in any of these is new.
TEST_F(BoundedStore, AMessageDeliveredAgainIsRecognisedAndStoredOnce) {
  const MsgStoreAdded first = AddOnce(m_store, Whole(u"Hi"));
  ASSERT_EQ(first.nIndex, 0);
  EXPECT_TRUE(AddOnce(m_store, Whole(u"Hi")).bAlreadyTaken);
  EXPECT_EQ(CountStored(m_store), 1);
  m_store.RemoveMsg(0);  // the VM read it
  EXPECT_TRUE(AddOnce(m_store, Whole(u"Hi")).bAlreadyTaken);

  struct Other {
    const char* pszWhy;
    std::unique_ptr<SmsMsg> pMsg;
  };
  std::vector<Other> others;
  others.push_back({"payload", Whole(u"Ho")});
  others.push_back({"sender", Whole(u"Hi", 5000, u"+3361234567")});
  others.push_back({"time", Whole(u"Hi", 5000, u"+4471234567", 1243814401000LL)});
  for (Other& other : others) {
    const MsgStoreAdded added = AddOnce(m_store, std::move(other.pMsg));
    EXPECT_FALSE(added.bAlreadyTaken) << other.pszWhy;
    EXPECT_GE(added.nIndex, 0) << other.pszWhy;
  }

  ASSERT_GE(AddOnce(m_store, FirstOfTwo(7)).nIndex, 0);
  EXPECT_TRUE(AddOnce(m_store, FirstOfTwo(7)).bAlreadyTaken);
  auto pSecond = FirstOfTwo(7);
  pSecond->m_cSeqNum = 2;
  pSecond->m_strText = u"two";
  const MsgStoreAdded assembled = AddOnce(m_store, std::move(pSecond));
  ASSERT_TRUE(assembled.bComplete);
  m_store.RemoveMsg(assembled.nIndex);
  EXPECT_TRUE(AddOnce(m_store, FirstOfTwo(7)).bAlreadyTaken);
  EXPECT_FALSE(AddOnce(m_store, FirstOfTwo(8)).bAlreadyTaken);

  MsgStore restarted;
  Make(restarted, m_pBackend->Contents());
  EXPECT_TRUE(AddOnce(restarted, Whole(u"Hi")).bAlreadyTaken);
  auto pAgain = FirstOfTwo(7);
  pAgain->m_cSeqNum = 2;
  pAgain->m_strText = u"two";
  EXPECT_TRUE(AddOnce(restarted, std::move(pAgain)).bAlreadyTaken);
}

// A message the store refused (here: the disk is full) leaves no key: its
// delivery again is stored.
TEST_F(BoundedStore, ARefusedMessageIsNotTakenWhenItComesAgain) {
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kDiskFull);
  EXPECT_EQ(AddOnce(m_store, Whole(u"Hi")).refusal, MsgStoreRefusal::kNotWritten);
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kNotOpen);
  m_log.Clear();
  EXPECT_EQ(AddOnce(m_store, Whole(u"Hi")).refusal, MsgStoreRefusal::kNotWritten);
  EXPECT_EQ(m_log.Text(), "");  // a store that is not open refuses without a line of its own
  m_pBackend->SetFailure(MsgStoreFailing::Failure::kNone);
  const MsgStoreAdded added = AddOnce(m_store, Whole(u"Hi"));
  EXPECT_FALSE(added.bAlreadyTaken);
  EXPECT_EQ(added.nIndex, 0);
  EXPECT_EQ(m_store.TakenCount(), 1u);
}

// Recorded time stamps: the newest nRecordedMax of them, those recorded in
// the last llRecordedMaxAgeMs; older ones read as not recorded and are gone
// from the backend too. A time stamp recorded again is new again.
TEST_F(BoundedStore, RecordedTimeStampsAreBoundedByNumberAndByAge) {
  MsgStorePolicy policy = Policy();
  policy.nRecordedMax = 3;
  MsgStore store;
  Make(store, {}, &policy);
  for (LONGLONG ll : {1, 2, 3, 4}) {
    m_llNow += 1000;
    store.RecordTimestamp(ll);
  }
  EXPECT_FALSE(store.IsTimestampRecorded(1));
  EXPECT_TRUE(store.IsTimestampRecorded(2));
  m_llNow += 1000;
  store.RecordTimestamp(2);  // now the newest
  store.RecordTimestamp(5);
  EXPECT_TRUE(store.IsTimestampRecorded(2));
  EXPECT_FALSE(store.IsTimestampRecorded(3));
  EXPECT_EQ(store.RecordedCount(), 3u);
  EXPECT_EQ(m_pBackend->Contents().recorded, (std::vector<LONGLONG>{2, 4, 5}));

  // Thirty days on, they read as not recorded, before any other change.
  m_llNow += 30 * kDayMs + 1;
  EXPECT_FALSE(store.IsTimestampRecorded(5));
  store.RecordTimestamp(6);
  EXPECT_EQ(store.RecordedCount(), 1u);
  EXPECT_EQ(m_pBackend->Contents().recorded, (std::vector<LONGLONG>{6}));

  // A restart forgets what aged out while it was away.
  MsgStoreContents contents = m_pBackend->Contents();
  m_llNow += 31 * kDayMs;
  MsgStore restarted;
  Make(restarted, contents, &policy);
  EXPECT_FALSE(restarted.IsTimestampRecorded(6));
  EXPECT_EQ(restarted.RecordedCount(), 0u);
}

// The keys of taken messages are bounded the same way: an aged-out key makes
// its message new again.
TEST_F(BoundedStore, TakenKeysAreBoundedAsTheTimeStampsAre) {
  MsgStorePolicy policy = Policy();
  policy.nRecordedMax = 2;
  MsgStore store;
  Make(store, {}, &policy);
  for (const char16_t* text : {u"a", u"b", u"c"}) {
    m_llNow += 1000;
    auto pMsg = Whole(text);
    ASSERT_GE(AddOnce(store, std::move(pMsg)).nIndex, 0);
  }
  EXPECT_EQ(store.TakenCount(), 2u);
  EXPECT_EQ(m_pBackend->Contents().taken.size(), 2u);
  EXPECT_FALSE(AddOnce(store, Whole(u"a")).bAlreadyTaken);
  EXPECT_TRUE(AddOnce(store, Whole(u"c")).bAlreadyTaken);
}

}  // namespace
