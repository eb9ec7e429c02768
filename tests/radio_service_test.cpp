// A radio other than the simulated network behind a device's run/radio.sock:
// a scripted radio service, served by the network's own socket server, and
// the real Radio Interface Layer in this process talking to it. What the
// script answers is what the RIL's callers see, byte for byte, and what the
// RIL sends is what the script receives: a new radio is one implementation
// of the radio-service interface and nothing else.
// ctest-label: concurrent
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/RadioLink.h"
#include "network/RadioService.h"
#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/thread_annotations.h"
#include "platform/tpdu.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;

constexpr auto kPatience = std::chrono::seconds(20);

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

// What the scripted radio answers: the registration's status, then for each
// submit in turn an acknowledgement and, when it is S_OK, a result; after a
// good registration it hands each of `deliveries` to the handle.
struct Script {
  HRESULT registration = S_OK;
  struct SubmitAnswer {
    HRESULT ack = S_OK;
    std::uint32_t code = RIL_RESULT_OK;
    std::uint32_t word = 0;
  };
  std::deque<SubmitAnswer> submits;
  std::vector<Bytes> deliveries;
};

// A radio service that follows a script and records what it was asked.
class ScriptedRadioService : public simnet::RadioService {
 public:
  explicit ScriptedRadioService(Script script) : m_script(std::move(script)) {}

  HRESULT Register(std::shared_ptr<simnet::FrameSink> sink, const radio::RegisterFrame& frame,
                   simnet::HandleId* pId) override OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    m_registrations.push_back(frame);
    sink->Send(radio::Encode(radio::Kind::kRegistered, radio::StatusFrame{m_script.registration}));
    if (FAILED(m_script.registration)) return m_script.registration;
    *pId = m_nextId++;
    m_sink = sink;
    std::uint32_t deliveryId = 100;
    for (const Bytes& tpdu : m_script.deliveries) sink->Send(radio::Encode(radio::DeliverFrame{deliveryId++, tpdu}));
    m_changed.NotifyAll();
    return S_OK;
  }

  void Unregister(simnet::HandleId) override OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    m_sink.reset();
  }

  void Submit(simnet::HandleId, const radio::SubmitFrame& frame) override OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    m_submits.push_back(frame);
    Script::SubmitAnswer answer;
    if (!m_script.submits.empty()) {
      answer = m_script.submits.front();
      m_script.submits.pop_front();
    }
    if (m_sink) {
      m_sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, answer.ack}));
      if (SUCCEEDED(answer.ack)) {
        m_sink->Send(radio::Encode(radio::SendResultFrame{frame.commandId, answer.code, answer.word}));
      }
    }
    m_changed.NotifyAll();
  }

  void Delivered(simnet::HandleId, const radio::DeliveredFrame& frame) override OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    m_delivered.push_back(frame);
    m_events.push_back("delivered " + std::to_string(frame.hr));
    m_changed.NotifyAll();
  }

  void MemoryAvailable(simnet::HandleId) override OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    m_events.push_back("memory available");
    m_changed.NotifyAll();
  }

  // Waits until `done` holds over the records, or the patience runs out.
  template <class Done>
  bool WaitFor(Done done) OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      m_changed.WaitUntil(&m_mutex, deadline);
    }
    return true;
  }

  // Read inside WaitFor's predicate only (the lock is held there).
  std::vector<radio::RegisterFrame> m_registrations OSTRID_GUARDED_BY(m_mutex);
  std::vector<radio::SubmitFrame> m_submits OSTRID_GUARDED_BY(m_mutex);
  std::vector<radio::DeliveredFrame> m_delivered OSTRID_GUARDED_BY(m_mutex);
  // Answers and notices in the order they came.
  std::vector<std::string> m_events OSTRID_GUARDED_BY(m_mutex);
  platform::Mutex m_mutex;

 private:
  platform::CondVar m_changed;
  Script m_script OSTRID_GUARDED_BY(m_mutex);
  std::shared_ptr<simnet::FrameSink> m_sink OSTRID_GUARDED_BY(m_mutex);
  simnet::HandleId m_nextId OSTRID_GUARDED_BY(m_mutex) = 1;
};

// Serves a service at the device's run/radio.sock on a thread of its own,
// with the network's socket server, until it is destroyed.
class ServedRadio {
 public:
  explicit ServedRadio(simnet::RadioService* service) {
    const std::string run = platform::DeviceSubdir("run");
    std::string problem;
    bool bAlreadyServing = false;
    EXPECT_TRUE(m_server.Open(run + "/radio.sock", &problem, &bAlreadyServing)) << problem;
    m_thread = std::thread([this, service] { m_server.Serve(service, nullptr, nullptr); });
  }
  ~ServedRadio() {
    m_server.StopHandle()->Pull();
    m_thread.join();
  }

 private:
  simnet::RadioServer m_server;
  std::thread m_thread;
};

// What the RIL's callbacks were given.
struct Calls {
  platform::Mutex mutex;
  platform::CondVar changed;
  std::vector<std::pair<DWORD, DWORD>> results OSTRID_GUARDED_BY(mutex);  // code, word
  std::vector<RILMESSAGE> messages OSTRID_GUARDED_BY(mutex);

  static void Result(DWORD code, HRESULT, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    auto* self = reinterpret_cast<Calls*>(dwParam);
    DWORD word = 0;
    if (cbData >= sizeof word) std::memcpy(&word, lpData, sizeof word);
    platform::MutexLock lock(&self->mutex);
    self->results.emplace_back(code, word);
    self->changed.NotifyAll();
  }
  static void Notify(DWORD code, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    auto* self = reinterpret_cast<Calls*>(dwParam);
    if (code != RIL_NOTIFY_MESSAGE || cbData != sizeof(RILMESSAGE)) return;
    RILMESSAGE msg;
    std::memcpy(&msg, lpData, sizeof msg);
    platform::MutexLock lock(&self->mutex);
    self->messages.push_back(msg);
    self->changed.NotifyAll();
  }
  bool WaitResults(std::size_t n) OSTRID_EXCLUDES(mutex) {
    platform::MutexLock lock(&mutex);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (results.size() < n && std::chrono::steady_clock::now() < deadline) changed.WaitUntil(&mutex, deadline);
    return results.size() >= n;
  }
  std::uintptr_t Param() { return reinterpret_cast<std::uintptr_t>(this); }
};

// RIL_SendMsg's block for an 8-bit message of `body` to +4471234567.
std::vector<std::uint8_t> EightBitBlock(const Bytes& body) {
  RILMESSAGE msg{};
  msg.cbSize = sizeof msg;
  msg.dwParams = 0x0980CA26;
  msg.dwType = RIL_MSGTYPE_OUT_SUBMIT;
  msg.raDestAddress.cbSize = sizeof msg.raDestAddress;
  msg.raDestAddress.dwParams = 7;
  msg.raDestAddress.dwType = 1;
  msg.raDestAddress.dwNumPlan = 1;
  const std::u16string to = u"+4471234567";
  std::copy(to.begin(), to.end(), msg.raDestAddress.wszAddress);
  msg.dwProtocolID = 1;
  msg.rmdDataCoding.cbSize = sizeof msg.rmdDataCoding;
  msg.rmdDataCoding.dwParams = 9;
  msg.rmdDataCoding.dwType = 1;
  msg.rmdDataCoding.dwAlphabet = 2;
  msg.cchMsgLength = static_cast<DWORD>(body.size());
  std::copy(body.begin(), body.end(), msg.rgbMsg);
  std::vector<std::uint8_t> block(RIL_SENDMSG_BLOCK_SIZE);
  const DWORD tag = RIL_SENDMSG_BLOCK_TAG;
  std::memcpy(block.data(), &tag, sizeof tag);
  std::memcpy(block.data() + sizeof tag, &msg, sizeof msg);
  return block;
}

TEST(RadioService, TheRilTalksToAScriptedRadioThroughTheSameSocket) {
  testsupport::TempDevice device;
  Script script;
  script.submits = {{S_OK, RIL_RESULT_OK, 0x2A}, {S_OK, RIL_RESULT_ERROR, 0x81000448}, {RIL_E_OPNOTALLOWED, 0, 0}};
  // "hello" in GSM 7-bit from +4471234567.
  script.deliveries = {Hex("040A91441732547600004230513154038005E8329BFD06")};
  ScriptedRadioService service(script);
  ServedRadio served(&service);

  Calls calls;
  HRIL handle = nullptr;
  ASSERT_EQ(RIL_Initialize(3, Calls::Result, Calls::Notify, RIL_NCLASS_MESSAGE, calls.Param(), &handle), S_OK);
  ASSERT_TRUE(service.WaitFor([](ScriptedRadioService& s) OSTRID_NO_THREAD_SAFETY_ANALYSIS {
    return !s.m_registrations.empty() && !s.m_delivered.empty();
  }));
  {
    platform::MutexLock lock(&service.m_mutex);
    EXPECT_EQ(service.m_registrations[0].index, 3u);
    EXPECT_EQ(service.m_registrations[0].notificationClasses, static_cast<std::uint32_t>(RIL_NCLASS_MESSAGE));
    EXPECT_EQ(service.m_delivered[0].deliveryId, 100u);
    EXPECT_EQ(service.m_delivered[0].hr, S_OK);
  }
  {
    platform::MutexLock lock(&calls.mutex);
    ASSERT_EQ(calls.messages.size(), 1u);
    EXPECT_EQ(std::u16string(calls.messages[0].raOrigAddress.wszAddress), u"4471234567");
    EXPECT_EQ(calls.messages[0].cchMsgLength, 5u);
  }

  const std::vector<std::uint8_t> block = EightBitBlock({0xAA, 0xBB});
  EXPECT_GT(RIL_SendMsg(handle, block.data(), static_cast<DWORD>(block.size())), 0);
  EXPECT_GT(RIL_SendMsg(handle, block.data(), static_cast<DWORD>(block.size())), 0);
  ASSERT_TRUE(calls.WaitResults(2));
  {
    platform::MutexLock lock(&calls.mutex);
    EXPECT_EQ(calls.results,
              (std::vector<std::pair<DWORD, DWORD>>{{RIL_RESULT_OK, 0x2A}, {RIL_RESULT_ERROR, 0x81000448}}));
  }
  // The third is refused by the script's acknowledgement.
  EXPECT_EQ(RIL_SendMsg(handle, block.data(), static_cast<DWORD>(block.size())), RIL_E_OPNOTALLOWED);
  {
    platform::MutexLock lock(&service.m_mutex);
    ASSERT_EQ(service.m_submits.size(), 3u);
    EXPECT_EQ(tpdu::FormatHex(service.m_submits[0].tpdu), "01000A914417325476000402AABB");
  }
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

// A notify callback that refuses the message for memory and says at once
// that there is room again: the notice must reach the radio after the
// refusal, or the radio would back off after it.
void RefuseThenRoom(DWORD, const void*, DWORD, std::uintptr_t param) {
  RIL_SetNotifyResult(RIL_E_MEMORYCAPACITYEXCEEDED);
  RIL_SetMessageMemoryAvailable(*reinterpret_cast<HRIL*>(param));
}

// The memory notice goes only to a radio that said at registration that it
// takes it; a radio of before it (status S_OK) is sent nothing and the link
// stays as it was. Either way a submit afterwards is still answered.
TEST(RadioService, TheMemoryNoticeGoesAfterTheRefusalToARadioThatTakesIt) {
  const struct {
    HRESULT registration;
    HRESULT expected;
    std::vector<std::string> events;
  } kCases[] = {
      {S_OK, S_FALSE, {"delivered " + std::to_string(RIL_E_MEMORYCAPACITYEXCEEDED)}},
      {radio::kTakesMemoryAvailable,
       S_OK,
       {"delivered " + std::to_string(RIL_E_MEMORYCAPACITYEXCEEDED), "memory available", "memory available"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.registration);
    testsupport::TempDevice device;
    Script script;
    script.registration = c.registration;
    script.deliveries = {Hex("040A91441732547600004230513154038005E8329BFD06")};
    ScriptedRadioService service(script);
    ServedRadio served(&service);
    // The callback finds the handle there: RIL_Initialize stores it before
    // any callback runs.
    HRIL handle = nullptr;
    ASSERT_EQ(RIL_Initialize(1, nullptr, RefuseThenRoom, RIL_NCLASS_MESSAGE, reinterpret_cast<std::uintptr_t>(&handle),
                             &handle),
              S_OK);
    ASSERT_TRUE(service.WaitFor([](ScriptedRadioService& s)
                                    OSTRID_NO_THREAD_SAFETY_ANALYSIS { return !s.m_delivered.empty(); }));
    EXPECT_EQ(RIL_SetMessageMemoryAvailable(handle), c.expected);
    const std::vector<std::uint8_t> block = EightBitBlock({0xAA});
    EXPECT_GT(RIL_SendMsg(handle, block.data(), static_cast<DWORD>(block.size())), 0);
    ASSERT_TRUE(
        service.WaitFor([](ScriptedRadioService& s) OSTRID_NO_THREAD_SAFETY_ANALYSIS { return !s.m_submits.empty(); }));
    {
      platform::MutexLock lock(&service.m_mutex);
      EXPECT_EQ(service.m_events, c.events);
    }
    EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
    EXPECT_EQ(RIL_SetMessageMemoryAvailable(handle), E_INVALIDARG);
  }
}

TEST(RadioService, ARegistrationTheScriptRefusesFailsRilInitializeWithItsCode) {
  testsupport::TempDevice device;
  Script script;
  script.registration = RIL_E_OPNOTALLOWED;
  ScriptedRadioService service(script);
  ServedRadio served(&service);
  Calls calls;
  HRIL handle = nullptr;
  EXPECT_EQ(RIL_Initialize(1, Calls::Result, Calls::Notify, RIL_NCLASS_MESSAGE, calls.Param(), &handle),
            RIL_E_OPNOTALLOWED);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
