// The RIL send loop against a RIL of the test's own: how each index walk
// goes on after a refusal, results matched by command id also when they come
// before RIL_SendMsg has returned, answers for other commands and late ones
// dropped, the bounded wait, a close that ends a waiting send, and sends from
// several threads on one sender.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ril_sender.h"

namespace {

using ril::Outcome;

// A RIL for one test: registrations refused as told; each send answered on a
// thread of its own, possibly before RIL_SendMsg returns.
class TestRil {
 public:
  TestRil() { s_pRil = this; }
  ~TestRil() {
    Join();
    s_pRil = nullptr;
  }

  ril::Calls Calls() const { return {&Initialize, &SendMsg, &Deinitialize}; }

  std::vector<HRESULT> refusals;  // one per index, in order; then S_OK
  std::vector<DWORD> indexes;
  bool answerBeforeReturn = false;
  bool silent = false;        // accept sends, never answer
  bool foreignFirst = false;  // answer another command id first
  DWORD code = RIL_RESULT_OK;
  DWORD word = 0;
  bool withWord = true;
  std::atomic<int> deinitialized{0};
  std::vector<HRESULT> ids;

  std::size_t Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ids.size();
  }

  void Answer(HRESULT id, DWORD dwCode, DWORD dwWord) { m_pfnResult(dwCode, id, &dwWord, 4, m_dwParam); }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  static HRESULT Initialize(DWORD dwIndex, RILRESULTCALLBACK pfnResult, RILNOTIFYCALLBACK, DWORD,
                            std::uintptr_t dwParam, HRIL* lphRil) {
    TestRil& self = *s_pRil;
    self.indexes.push_back(dwIndex);
    if (self.indexes.size() <= self.refusals.size()) return self.refusals[self.indexes.size() - 1];
    self.m_pfnResult = pfnResult;
    self.m_dwParam = dwParam;
    *lphRil = reinterpret_cast<HRIL>(&self);
    return S_OK;
  }

  static HRESULT SendMsg(HRIL, const void* lpBlock, DWORD cbBlock) {
    TestRil& self = *s_pRil;
    DWORD dwTag = 0;
    std::memcpy(&dwTag, lpBlock, sizeof dwTag);
    EXPECT_EQ(dwTag, RIL_SENDMSG_BLOCK_TAG);
    EXPECT_EQ(cbBlock, RIL_SENDMSG_BLOCK_SIZE);
    std::lock_guard<std::mutex> lock(self.m_mutex);
    const HRESULT id = self.m_nextId++;
    self.ids.push_back(id);
    if (self.silent) return id;
    auto answer = [&self, id] {
      if (self.foreignFirst) self.Answer(id + 1000, RIL_RESULT_ERROR, 0x81000448);
      DWORD dwWord = self.word;
      self.m_pfnResult(self.code, id, self.withWord ? &dwWord : nullptr, self.withWord ? 4 : 0, self.m_dwParam);
    };
    if (self.answerBeforeReturn) {
      answer();  // on the caller's thread, before RIL_SendMsg returns
    } else {
      self.m_threads.emplace_back(answer);
    }
    return id;
  }

  static HRESULT Deinitialize(HRIL) {
    ++s_pRil->deinitialized;
    return S_OK;
  }

  static inline TestRil* s_pRil = nullptr;
  RILRESULTCALLBACK m_pfnResult = nullptr;
  std::uintptr_t m_dwParam = 0;
  std::mutex m_mutex;
  HRESULT m_nextId = 1;
  std::vector<std::thread> m_threads;
};

RILMESSAGE Record() {
  RILMESSAGE msg;
  std::memset(&msg, 0, sizeof msg);
  msg.cbSize = sizeof msg;
  return msg;
}

TEST(RilSender, EachWalkGoesOnAfterARefusalAsItSays) {
  const HRESULT kAway = RIL_E_RADIONOTAVAILABLE;
  const HRESULT kRefused = RIL_E_OPNOTALLOWED;
  const struct {
    const char* name;
    ril::IndexWalk walk;
    std::vector<HRESULT> refusals;
    HRESULT result;
    std::size_t tried;
  } cases[] = {
      {"every index, past an unreachable radio", ril::IndexWalk::kEveryIndex, {kAway, kAway, E_NOTIMPL}, S_OK, 4},
      {"every index, all refused", ril::IndexWalk::kEveryIndex, std::vector<HRESULT>(15, kAway), kAway, 15},
      {"until away, past a refusal", ril::IndexWalk::kUntilRadioAway, {kRefused, kRefused}, S_OK, 3},
      {"until away, stops at an unreachable radio", ril::IndexWalk::kUntilRadioAway, {kRefused, kAway}, kAway, 2},
      {"until away, stops at a missing backend", ril::IndexWalk::kUntilRadioAway, {E_NOTIMPL}, E_NOTIMPL, 1},
      {"until away, all refused", ril::IndexWalk::kUntilRadioAway, std::vector<HRESULT>(15, kRefused), kRefused, 15},
  };
  for (const auto& c : cases) {
    TestRil testRil;
    testRil.refusals = c.refusals;
    std::vector<DWORD> told;
    {
      ril::Sender sender(testRil.Calls());
      EXPECT_EQ(sender.Register(c.walk,
                                [&](DWORD dwIndex, HRESULT hr) {
                                  told.push_back(dwIndex);
                                  EXPECT_EQ(hr, c.refusals.at(dwIndex - 1)) << c.name;
                                }),
                c.result)
          << c.name;
    }
    std::vector<DWORD> expected;
    for (DWORD i = 1; i <= c.tried; ++i) expected.push_back(i);
    EXPECT_EQ(testRil.indexes, expected) << c.name;
    expected.resize(std::min(c.tried, c.refusals.size()));
    EXPECT_EQ(told, expected) << c.name;
    EXPECT_EQ(testRil.deinitialized, SUCCEEDED(c.result) ? 1 : 0) << c.name;
  }
}

TEST(RilSender, AnswersBecomeOutcomes) {
  const struct {
    const char* name;
    DWORD code;
    DWORD word;
    bool withWord;
    HRESULT hr;
  } cases[] = {
      {"OK", RIL_RESULT_OK, 0x2A, true, S_OK},
      {"an error word", RIL_RESULT_ERROR, 0x81000448, true, RIL_E_NETWKTEMPFAILURE},
      {"an error without a word", RIL_RESULT_ERROR, 0, false, E_FAIL},
      {"an error whose word is no failure", RIL_RESULT_ERROR, 5, true, E_FAIL},
      {"another code", 2, 0, true, E_FAIL},
  };
  for (bool bBefore : {false, true}) {
    for (const auto& c : cases) {
      TestRil testRil;
      testRil.answerBeforeReturn = bBefore;
      testRil.code = c.code;
      testRil.word = c.word;
      testRil.withWord = c.withWord;
      ril::Sender sender(testRil.Calls());
      ASSERT_EQ(sender.Register(ril::IndexWalk::kEveryIndex), S_OK);
      const Outcome outcome = sender.Send(Record());
      EXPECT_EQ(outcome.kind, Outcome::Kind::kAnswered) << c.name;
      EXPECT_EQ(outcome.hr, c.hr) << c.name << (bBefore ? ", answered before the return" : "");
      EXPECT_EQ(outcome.code, c.code) << c.name;
      EXPECT_EQ(outcome.word, c.withWord ? c.word : 0u) << c.name;
      EXPECT_EQ(outcome.hasWord, c.withWord) << c.name;
      EXPECT_EQ(outcome.commandId, testRil.ids.at(0)) << c.name;
    }
  }
}

TEST(RilSender, ARefusalIsTheSendCallsResult) {
  TestRil testRil;
  struct Refusing {
    static HRESULT SendMsg(HRIL, const void*, DWORD) { return RIL_E_RADIONOTAVAILABLE; }
  };
  ril::Calls calls = testRil.Calls();
  calls.pfnSendMsg = &Refusing::SendMsg;
  ril::Sender refusing(calls);
  ASSERT_EQ(refusing.Register(ril::IndexWalk::kEveryIndex), S_OK);
  const Outcome outcome = refusing.Send(Record());
  EXPECT_EQ(outcome.kind, Outcome::Kind::kRefused);
  EXPECT_EQ(outcome.hr, RIL_E_RADIONOTAVAILABLE);
}

TEST(RilSender, AnAnswerForAnotherCommandChangesNothing) {
  TestRil testRil;
  testRil.foreignFirst = true;
  ril::Sender sender(testRil.Calls());
  ASSERT_EQ(sender.Register(ril::IndexWalk::kEveryIndex), S_OK);
  const Outcome outcome = sender.Send(Record());
  EXPECT_EQ(outcome.kind, Outcome::Kind::kAnswered);
  EXPECT_EQ(outcome.hr, S_OK);
}

TEST(RilSender, NoAnswerInTimeAndTheLateOneIsDropped) {
  TestRil testRil;
  testRil.silent = true;
  ril::Sender sender(testRil.Calls(), std::chrono::milliseconds(20));
  ASSERT_EQ(sender.Register(ril::IndexWalk::kEveryIndex), S_OK);
  Outcome outcome = sender.Send(Record());
  EXPECT_EQ(outcome.kind, Outcome::Kind::kNoAnswer);
  EXPECT_EQ(outcome.hr, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  testRil.Answer(testRil.ids.at(0), RIL_RESULT_ERROR, 0x81000448);  // late: nobody waits
  testRil.silent = false;
  outcome = sender.Send(Record());
  EXPECT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.commandId, testRil.ids.at(1));
}

TEST(RilSender, ClosingEndsAWaitingSend) {
  TestRil testRil;
  testRil.silent = true;
  ril::Sender sender(testRil.Calls());
  ASSERT_EQ(sender.Register(ril::IndexWalk::kEveryIndex), S_OK);
  Outcome outcome;
  std::thread waiting([&] { outcome = sender.Send(Record()); });
  // Closed once the radio took the record: the send waits for its answer.
  while (testRil.Sent() == 0) std::this_thread::yield();
  sender.Close();
  waiting.join();
  EXPECT_EQ(outcome.kind, Outcome::Kind::kClosed);
  EXPECT_EQ(outcome.hr, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  sender.Close();
  EXPECT_EQ(testRil.deinitialized, 1);
}

TEST(RilSender, SendsFromSeveralThreadsEachGetTheirOwnAnswer) {
  TestRil testRil;
  ril::Sender sender(testRil.Calls());
  ASSERT_EQ(sender.Register(ril::IndexWalk::kEveryIndex), S_OK);
  constexpr int kThreads = 8;
  constexpr int kSends = 50;
  std::vector<std::vector<HRESULT>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        const Outcome outcome = sender.Send(Record());
        EXPECT_EQ(outcome.hr, S_OK);
        seen[t].push_back(outcome.commandId);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  testRil.Join();
  std::vector<HRESULT> all;
  for (const auto& ids : seen) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kSends));
}

}  // namespace
