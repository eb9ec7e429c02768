// A RIL handle's state machine against a scripted radio: a test double of
// the Radio and Connection interfaces that plays events from a script and
// records what the handle sends, with no socket. Submits acknowledged and
// answered, refused, answered ahead of their acknowledgement; deliveries
// decoded, notified and answered, or refused naming the field; the
// connection ending with a command in flight, and the handle registering
// again through the same radio.
// ctest-label: concurrent
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ril.h"
#include "platform/ril_handle.h"
#include "platform/ril_radio.h"
#include "platform/tpdu.h"

namespace {

using coding::Bytes;

// Long enough that only a broken handle runs into it.
constexpr auto kPatience = std::chrono::seconds(20);

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

// What the radio does and what it was sent, shared by the radio and each of
// its connections; the test owns it and outlives the handle.
class Script {
 public:
  Script() { EXPECT_EQ(::pipe(m_signal), 0); }
  ~Script() {
    ::close(m_signal[0]);
    ::close(m_signal[1]);
  }

  // What each submit is answered with.
  void OnSubmit(std::function<std::vector<ril::Event>(const radio::SubmitFrame&)> answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onSubmit = std::move(answer);
  }
  // The answer to the next registrations.
  void AnswerConnects(HRESULT hr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectAnswer = hr;
  }
  // Has the connection's reader see this next.
  void Push(ril::Event event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PushLocked(std::move(event));
  }

  // Waits until the radio has taken n registrations, or given n answers.
  void WaitForRegistrations(std::size_t n) {
    WaitFor([&] { return m_registrations.size() >= n; });
  }
  void WaitForAnswers(std::size_t n) {
    WaitFor([&] { return m_answers.size() >= n; });
  }

  std::vector<radio::RegisterFrame> Registrations() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations;
  }
  std::vector<radio::SubmitFrame> Submits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_submits;
  }
  std::vector<radio::DeliveredFrame> Answers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers;
  }

  // ---- for the double ----

  HRESULT Connect(const radio::RegisterFrame& registration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registrations.push_back(registration);
    m_cv.notify_all();
    if (FAILED(m_connectAnswer)) return m_connectAnswer;
    m_events.clear();
    return S_OK;
  }
  void Sent(const radio::SubmitFrame& submit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_submits.push_back(submit);
    m_cv.notify_all();
    if (m_onSubmit) {
      for (ril::Event& event : m_onSubmit(submit)) PushLocked(std::move(event));
    }
  }
  void Sent(const radio::DeliveredFrame& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(answer);
    m_cv.notify_all();
  }
  ril::Event Next(int wakeFd) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_events.empty()) {
          ril::Event event = std::move(m_events.front());
          m_events.pop_front();
          return event;
        }
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {m_signal[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[0].revents != 0) return ril::Woken{};
      char byte;
      if (fds[1].revents != 0) {
        EXPECT_EQ(::read(m_signal[0], &byte, 1), 1);
      }
    }
  }

 private:
  void WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience, pred)) ADD_FAILURE() << "the handle never got there";
  }

  void PushLocked(ril::Event event) {
    m_events.push_back(std::move(event));
    const char byte = 1;
    EXPECT_EQ(::write(m_signal[1], &byte, 1), 1);
  }

  int m_signal[2] = {-1, -1};  // a byte for each event pushed
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<ril::Event> m_events;
  std::function<std::vector<ril::Event>(const radio::SubmitFrame&)> m_onSubmit;
  HRESULT m_connectAnswer = S_OK;
  std::vector<radio::RegisterFrame> m_registrations;
  std::vector<radio::SubmitFrame> m_submits;
  std::vector<radio::DeliveredFrame> m_answers;
};

class ScriptedConnection final : public ril::Connection {
 public:
  explicit ScriptedConnection(Script* script) : m_script(script) {}
  bool Send(const radio::SubmitFrame& submit) override {
    m_script->Sent(submit);
    return true;
  }
  bool Send(const radio::DeliveredFrame& answer) override {
    m_script->Sent(answer);
    return true;
  }
  ril::Event Next(int wakeFd) override { return m_script->Next(wakeFd); }
  void Break() override { m_script->Push(ril::Ended{}); }

 private:
  Script* const m_script;
};

class ScriptedRadio final : public ril::Radio {
 public:
  explicit ScriptedRadio(Script* script) : m_script(script) {}
  HRESULT Connect(const radio::RegisterFrame& registration, int,
                  std::unique_ptr<ril::Connection>* pConnection) override {
    const HRESULT hr = m_script->Connect(registration);
    if (SUCCEEDED(hr)) *pConnection = std::make_unique<ScriptedConnection>(m_script);
    return hr;
  }

 private:
  Script* const m_script;
};

// ---- the handle's callbacks ----------------------------------------------------------

struct Call {
  DWORD code;
  HRESULT cmdId;          // results only
  std::u16string sender;  // notifications only
  DWORD word;             // results only
  bool operator==(const Call&) const = default;
};

class Recorder {
 public:
  static void Notify(DWORD code, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    auto* self = reinterpret_cast<Recorder*>(dwParam);
    const auto* msg = static_cast<const RILMESSAGE*>(lpData);
    EXPECT_EQ(cbData, sizeof(RILMESSAGE));
    self->Add({code, 0, msg->raOrigAddress.wszAddress, 0});
  }
  static void Result(DWORD code, HRESULT cmdId, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    DWORD word = 0;
    EXPECT_EQ(cbData, sizeof word);
    std::memcpy(&word, lpData, sizeof word);
    reinterpret_cast<Recorder*>(dwParam)->Add({code, cmdId, u"", word});
  }

  // The calls so far, once there are at least n.
  std::vector<Call> Calls(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience, [&] { return m_calls.size() >= n; })) ADD_FAILURE() << "no call " << n;
    return m_calls;
  }

 private:
  void Add(Call call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
    m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Call> m_calls;
};

// A handle on the script's radio, open; closed at the end of the test.
class RilHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ril::Handle::Config config{{4, RIL_NCLASS_MESSAGE},
                               Recorder::Result,
                               Recorder::Notify,
                               reinterpret_cast<std::uintptr_t>(&m_recorder)};
    ASSERT_EQ(ril::Handle::Create(config, std::make_unique<ScriptedRadio>(&m_script), &m_handle), S_OK);
    m_handle->Open();
  }
  void TearDown() override {
    if (m_handle) m_handle->Close();
  }

  Script m_script;
  Recorder m_recorder;
  std::shared_ptr<ril::Handle> m_handle;
};

const Bytes kSubmit = Hex("01000A914417325476000403AABBCC");

TEST(RilHandle, RefusedRegistrationMakesNoHandle) {
  Script script;
  script.AnswerConnects(RIL_E_OPNOTALLOWED);
  std::shared_ptr<ril::Handle> handle;
  EXPECT_EQ(ril::Handle::Create({{1, 0}}, std::make_unique<ScriptedRadio>(&script), &handle), RIL_E_OPNOTALLOWED);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(RilHandleTest, SubmitsAnsweredInEachOrder) {
  const struct {
    const char* name;
    std::function<std::vector<ril::Event>(std::uint32_t)> answer;
    bool bAccepted;
    std::vector<DWORD> result;  // code, word; empty: none
  } cases[] = {
      {"acknowledged, then sent",
       [](std::uint32_t id) {
         return std::vector<ril::Event>{radio::SubmitAckFrame{id, S_OK}, radio::SendResultFrame{id, RIL_RESULT_OK, 42}};
       },
       true,
       {RIL_RESULT_OK, 42}},
      {"sent ahead of its acknowledgement",
       [](std::uint32_t id) {
         return std::vector<ril::Event>{radio::SendResultFrame{id, RIL_RESULT_OK, 7}, radio::SubmitAckFrame{id, S_OK}};
       },
       true,
       {RIL_RESULT_OK, 7}},
      {"acknowledged, then failed",
       [](std::uint32_t id) {
         return std::vector<ril::Event>{radio::SubmitAckFrame{id, S_OK},
                                        radio::SendResultFrame{id, RIL_RESULT_ERROR, 0x81000448u}};
       },
       true,
       {RIL_RESULT_ERROR, 0x81000448u}},
      {"refused",
       [](std::uint32_t id) {
         return std::vector<ril::Event>{radio::SubmitAckFrame{id, RIL_E_OPNOTALLOWED}};
       },
       false,
       {}},
  };
  std::size_t results = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_script.OnSubmit([&](const radio::SubmitFrame& submit) { return c.answer(submit.commandId); });
    const HRESULT id = m_handle->Submit(kSubmit);
    ASSERT_FALSE(m_script.Submits().empty());
    const radio::SubmitFrame sent = m_script.Submits().back();
    EXPECT_EQ(sent.tpdu, kSubmit);
    if (!c.bAccepted) {
      EXPECT_EQ(id, RIL_E_OPNOTALLOWED);
      continue;
    }
    EXPECT_EQ(id, static_cast<HRESULT>(sent.commandId));
    EXPECT_EQ(m_recorder.Calls(++results).back(), (Call{c.result[0], id, u"", c.result[1]}));
  }
  // The refused one got no result: one more accepted send's is the next.
  m_script.OnSubmit([](const radio::SubmitFrame& submit) {
    return std::vector<ril::Event>{radio::SubmitAckFrame{submit.commandId, S_OK},
                                   radio::SendResultFrame{submit.commandId, RIL_RESULT_OK, 1}};
  });
  const HRESULT last = m_handle->Submit(kSubmit);
  EXPECT_EQ(m_recorder.Calls(results + 1).back(), (Call{RIL_RESULT_OK, last, u"", 1}));
}

TEST_F(RilHandleTest, DeliveriesAreNotifiedAndAnsweredOrRefusedNamingTheField) {
  m_script.Push(radio::DeliverFrame{1, Hex("0405812143F500100010100000000002E834")});
  m_script.Push(radio::DeliverFrame{2, Hex("00")});
  m_script.Push(radio::DeliverFrame{3, Hex("040481214300000010100000000000")});
  m_script.WaitForAnswers(3);
  std::vector<radio::DeliveredFrame> answers = m_script.Answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].deliveryId, 1u);
  EXPECT_EQ(answers[0].hr, S_OK);
  EXPECT_EQ(answers[0].reason, "");
  EXPECT_EQ(answers[1].deliveryId, 2u);
  EXPECT_EQ(answers[1].hr, E_INVALIDARG);
  EXPECT_EQ(answers[1].reason.rfind("TP-OA: ", 0), 0u) << answers[1].reason;
  EXPECT_EQ(answers[2].hr, S_OK);
  EXPECT_EQ(m_recorder.Calls(2),
            (std::vector<Call>{{RIL_NOTIFY_MESSAGE, 0, u"12345", 0}, {RIL_NOTIFY_MESSAGE, 0, u"1234", 0}}));
}

// A notify callback that did not keep the message says so; the handle
// answers that delivery "memory capacity exceeded" and the next one as
// taken again. Outside a callback the call changes nothing.
TEST(RilHandleNotifyResult, TheCallbackChoosesTheAnswerOfItsDelivery) {
  struct Choice {
    static void Notify(DWORD, const void*, DWORD, std::uintptr_t dwParam) {
      auto* pResults = reinterpret_cast<std::vector<HRESULT>*>(dwParam);
      const bool bRefuse = pResults->size() % 2 == 0;
      pResults->push_back(RIL_SetNotifyResult(RIL_E_NETWKTEMPFAILURE));  // not an answer a device gives
      if (bRefuse) {
        pResults->push_back(RIL_SetNotifyResult(S_OK));
        pResults->push_back(RIL_SetNotifyResult(RIL_E_MEMORYCAPACITYEXCEEDED));
      }
    }
  };
  EXPECT_EQ(RIL_SetNotifyResult(RIL_E_MEMORYCAPACITYEXCEEDED), E_FAIL);
  Script script;
  std::vector<HRESULT> results;
  ril::Handle::Config config{{1, RIL_NCLASS_MESSAGE},
                             nullptr,
                             Choice::Notify,
                             reinterpret_cast<std::uintptr_t>(&results)};
  std::shared_ptr<ril::Handle> handle;
  ASSERT_EQ(ril::Handle::Create(config, std::make_unique<ScriptedRadio>(&script), &handle), S_OK);
  handle->Open();
  script.Push(radio::DeliverFrame{7, Hex("0405812143F500100010100000000002E834")});
  script.Push(radio::DeliverFrame{8, Hex("0405812143F500100010100000000002E834")});
  script.WaitForAnswers(2);
  handle->Close();
  const std::vector<radio::DeliveredFrame> answers = script.Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].deliveryId, 7u);
  EXPECT_EQ(answers[0].hr, RIL_E_MEMORYCAPACITYEXCEEDED);
  EXPECT_EQ(answers[0].reason, "memory capacity exceeded");
  EXPECT_EQ(answers[1].deliveryId, 8u);
  EXPECT_EQ(answers[1].hr, S_OK);
  EXPECT_EQ(answers[1].reason, "");
  EXPECT_EQ(results, (std::vector<HRESULT>{E_INVALIDARG, S_OK, S_OK, E_INVALIDARG}));
}

TEST_F(RilHandleTest, ConnectionEndingLosesTheCommandInFlightAndRegistersAgain) {
  m_script.OnSubmit([](const radio::SubmitFrame& submit) {
    return std::vector<ril::Event>{radio::SubmitAckFrame{submit.commandId, S_OK}};
  });
  const HRESULT pending = m_handle->Submit(kSubmit);
  EXPECT_GT(pending, 0);

  m_script.AnswerConnects(RIL_E_RADIONOTAVAILABLE);
  m_script.Push(ril::Ended{});
  EXPECT_EQ(m_recorder.Calls(1),
            (std::vector<Call>{{RIL_RESULT_ERROR, pending, u"", static_cast<DWORD>(RIL_E_RADIONOTAVAILABLE)}}));
  EXPECT_EQ(m_handle->Submit(kSubmit), RIL_E_RADIONOTAVAILABLE);
  // It keeps trying while the radio refuses.
  m_script.WaitForRegistrations(3);

  m_script.AnswerConnects(S_OK);
  const std::size_t before = m_script.Registrations().size();
  m_script.WaitForRegistrations(before + 1);
  for (const radio::RegisterFrame& registration : m_script.Registrations()) {
    EXPECT_EQ(registration.index, 4u);
    EXPECT_EQ(registration.notificationClasses, RIL_NCLASS_MESSAGE);
  }
  m_script.Push(radio::DeliverFrame{9, Hex("0405812143F500100010100000000002E834")});
  EXPECT_EQ(m_recorder.Calls(2).back(), (Call{RIL_NOTIFY_MESSAGE, 0, u"12345", 0}));
}

}  // namespace
