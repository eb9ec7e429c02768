// The simulated network's logic (see SimNetwork.h).
#include "network/SimNetwork.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "network/Outbox.h"
#include "platform/udh.h"

namespace simnet {
namespace {

constexpr std::uint32_t kMaxFaultCount = 1000000;
constexpr std::uint32_t kMaxDelayMilliseconds = 600000;

const char kFaultNames[] = "refuse-registrations, refuse-sends, fail-sends, delay-results, silent, clear";
const char kGone[] = "a device closed its connection before it took the SMS";
const char kStopped[] = "the radio stopped before the device took the SMS";
const char kQueueFull[] =
    "the device has not yet read the SMS it was given before (its queue is full); try again once it has taken them";

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A plain decimal from `low` to `high`.
bool ParseDecimal(std::string_view text, std::uint32_t low, std::uint32_t high, std::uint32_t* pValue) {
  if (text.empty() || text.size() > 9) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < low || value > high) return false;
  *pValue = value;
  return true;
}

// 1..8 hex digits, with or without "0x".
bool ParseHexWord(std::string_view text, std::uint32_t* pValue) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  *pValue = value;
  return true;
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The reason a handle gave for refusing a TPDU, for the user.
std::string RefusalText(const radio::DeliveredFrame& frame) {
  std::string text = "the device refused the SMS";
  if (!frame.reason.empty()) text += ": " + frame.reason;
  return text + " (" + Hex32(static_cast<std::uint32_t>(frame.hr)) + ")";
}

}  // namespace

// ---- numbers -------------------------------------------------------------------

std::optional<Number> ParseNumber(std::string_view text) {
  Number number;
  if (!text.empty() && text[0] == '+') {
    number.international = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > tpdu::kMaxAddressDigits) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  number.digits = std::string(text);
  return number;
}

bool NumberMatches(const Number& number, const tpdu::Address& destination) {
  if (destination.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric || destination.digits.empty()) return false;
  const std::string& to = destination.digits;
  if (to == number.digits) return true;
  // A national form of an international number: its digits after the
  // country code.
  const bool bToInternational = destination.typeOfNumber == tpdu::TypeOfNumber::kInternational;
  const std::string& longer = number.international && !bToInternational ? number.digits : to;
  const std::string& shorter = number.international && !bToInternational ? to : number.digits;
  if (!number.international && !bToInternational) return false;
  if (number.international && bToInternational) return false;
  const std::size_t extra = longer.size() > shorter.size() ? longer.size() - shorter.size() : 0;
  return extra >= 1 && extra <= 3 && longer.compare(extra, std::string::npos, shorter) == 0;
}

tpdu::Address AddressOf(const Number& number) {
  tpdu::Address address;
  address.typeOfNumber = number.international ? tpdu::TypeOfNumber::kInternational : tpdu::TypeOfNumber::kNational;
  address.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  address.digits = number.digits;
  return address;
}

// ---- faults ----------------------------------------------------------------------

bool ParseFault(std::string_view spec, Fault* pFault, std::string* pProblem) {
  const std::vector<std::string_view> words = Words(spec);
  if (words.empty()) {
    *pProblem = std::string("missing fault (one of: ") + kFaultNames + ")";
    return false;
  }
  const std::string name(words[0]);
  Fault fault;
  std::size_t next = 1;
  auto needCount = [&](std::uint32_t* pCount) {
    if (next >= words.size()) {
      *pProblem = name + " needs a count N";
      return false;
    }
    if (!ParseDecimal(words[next], 1, kMaxFaultCount, pCount)) {
      *pProblem = "bad count '" + std::string(words[next]) + "' for " + name + " (a whole number from 1 to " +
                  std::to_string(kMaxFaultCount) + ")";
      return false;
    }
    ++next;
    return true;
  };
  // The value after an option; false (with the problem) when there is none.
  auto optionValue = [&](std::string_view option, const char* what, std::string_view* pValue) {
    if (next + 1 >= words.size()) {
      *pProblem = std::string(option) + " needs " + what;
      return false;
    }
    *pValue = words[next + 1];
    next += 2;
    return true;
  };

  if (name == "refuse-registrations" || name == "refuse-sends") {
    fault.kind = name == "refuse-sends" ? FaultKind::kRefuseSends : FaultKind::kRefuseRegistrations;
    if (!needCount(&fault.count)) return false;
    while (next < words.size()) {
      std::string_view value;
      if (words[next] != "--code") break;
      if (!optionValue("--code", "a failure HRESULT in hex, such as 0x81000704", &value)) return false;
      std::uint32_t code = 0;
      if (!ParseHexWord(value, &code) || (code & 0x80000000u) == 0) {
        *pProblem = "bad --code '" + std::string(value) + "' (a failure HRESULT in hex, such as 0x81000704)";
        return false;
      }
      fault.code = static_cast<HRESULT>(code);
    }
  } else if (name == "fail-sends") {
    fault.kind = FaultKind::kFailSends;
    if (!needCount(&fault.count)) return false;
    bool bWord = false;
    while (next < words.size()) {
      std::string_view value;
      if (words[next] == "--word") {
        if (!optionValue("--word", "the radio's error word in hex, such as 0x81000448", &value)) return false;
        if (!ParseHexWord(value, &fault.word)) {
          *pProblem = "bad --word '" + std::string(value) + "' (1 to 8 hex digits, such as 0x81000448)";
          return false;
        }
        bWord = true;
      } else if (words[next] == "--skip") {
        if (!optionValue("--skip", "a number of good sends", &value)) return false;
        if (!ParseDecimal(value, 0, kMaxFaultCount, &fault.skip)) {
          *pProblem = "bad --skip '" + std::string(value) + "' (a whole number from 0 to " +
                      std::to_string(kMaxFaultCount) + ")";
          return false;
        }
      } else {
        break;
      }
    }
    if (!bWord && next == words.size()) {
      *pProblem = "fail-sends needs --word HEX (the radio's error word, such as 0x81000448)";
      return false;
    }
  } else if (name == "delay-results") {
    fault.kind = FaultKind::kDelayResults;
    if (next >= words.size()) {
      *pProblem = "delay-results needs a number of milliseconds";
      return false;
    }
    if (!ParseDecimal(words[next], 0, kMaxDelayMilliseconds, &fault.delayMilliseconds)) {
      *pProblem = "bad delay '" + std::string(words[next]) + "' for delay-results (milliseconds from 0 to " +
                  std::to_string(kMaxDelayMilliseconds) + ")";
      return false;
    }
    ++next;
  } else if (name == "silent") {
    fault.kind = FaultKind::kSilent;
  } else if (name == "clear") {
    fault.kind = FaultKind::kClear;
  } else {
    *pProblem = "unknown fault '" + name + "' (one of: " + kFaultNames + ")";
    return false;
  }
  if (next < words.size()) {
    *pProblem = "unexpected argument '" + std::string(words[next]) + "' for " + name;
    return false;
  }
  *pFault = fault;
  return true;
}

bool ParseMemberFault(std::string_view spec, Fault* pFault, std::string* pProblem) {
  const std::vector<std::string_view> words = Words(spec);
  if (!words.empty() && words[0] == "detach") {
    if (words.size() > 1) {
      *pProblem = "unexpected argument '" + std::string(words[1]) + "' for detach";
      return false;
    }
    *pFault = Fault{};
    pFault->kind = FaultKind::kDetach;
    return true;
  }
  if (!words.empty() && words[0] == "drop") {
    Fault fault;
    fault.kind = FaultKind::kDrop;
    if (words.size() < 2) {
      *pProblem = "drop needs a count N";
      return false;
    }
    if (!ParseDecimal(words[1], 1, kMaxFaultCount, &fault.count)) {
      *pProblem = "bad count '" + std::string(words[1]) + "' for drop (a whole number from 1 to " +
                  std::to_string(kMaxFaultCount) + ")";
      return false;
    }
    if (words.size() > 2) {
      *pProblem = "unexpected argument '" + std::string(words[2]) + "' for drop";
      return false;
    }
    *pFault = fault;
    return true;
  }
  if (!ParseFault(spec, pFault, pProblem)) {
    if (pProblem->find("(one of: ") != std::string::npos) {
      *pProblem = pProblem->substr(0, pProblem->find("(one of: ")) + "(one of: " + kFaultNames + ", detach, drop)";
    }
    return false;
  }
  return true;
}

void FaultTable::Apply(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::kRefuseRegistrations:
      m_refuseRegistrations = fault.count;
      m_registrationCode = fault.code;
      break;
    case FaultKind::kRefuseSends:
      m_refuseSends = fault.count;
      m_sendCode = fault.code;
      break;
    case FaultKind::kFailSends:
      m_failSends = fault.count;
      m_failSkip = fault.skip;
      m_failWord = fault.word;
      break;
    case FaultKind::kDelayResults: m_delayMilliseconds = fault.delayMilliseconds; break;
    case FaultKind::kSilent: m_bSilent = true; break;
    case FaultKind::kClear: *this = FaultTable(); break;
    case FaultKind::kDetach: m_bDetached = true; break;
    case FaultKind::kDrop: m_drop = fault.count; break;
  }
}

FaultTable::DeliveryOutcome FaultTable::NextDelivery() {
  if (m_bDetached) return DeliveryOutcome::kDetached;
  if (m_drop == 0) return DeliveryOutcome::kGood;
  --m_drop;
  return DeliveryOutcome::kDrop;
}

HRESULT FaultTable::NextRegistration() {
  if (m_refuseRegistrations == 0) return S_OK;
  --m_refuseRegistrations;
  return m_registrationCode;
}

FaultTable::SendOutcome FaultTable::NextSend() {
  SendOutcome outcome;
  if (m_refuseSends > 0) {
    --m_refuseSends;
    outcome.what = SendOutcome::What::kRefuse;
    outcome.code = m_sendCode;
    return outcome;
  }
  if (m_bSilent) {
    outcome.what = SendOutcome::What::kSilent;
    return outcome;
  }
  outcome.delayMilliseconds = m_delayMilliseconds;
  if (m_failSends > 0) {
    if (m_failSkip > 0) {
      --m_failSkip;
    } else {
      --m_failSends;
      outcome.what = SendOutcome::What::kFail;
      outcome.word = m_failWord;
    }
  }
  return outcome;
}

// ---- a subscriber ------------------------------------------------------------------

Subscriber::Subscriber(SimNetwork* network, Number number, std::string outboxPath)
    : m_network(network), m_number(std::move(number)), m_outboxPath(std::move(outboxPath)) {}

HRESULT Subscriber::Register(std::shared_ptr<FrameSink> sink, const radio::RegisterFrame& frame, HandleId* pId) {
  platform::MutexLock lock(&m_mutex);
  // Answered under the lock, so that no delivery can reach the handle before
  // its kRegistered does.
  const HRESULT hr = frame.index < 1 || frame.index > 15 ? E_INVALIDARG : m_faults.NextRegistration();
  sink->Send(radio::Encode(radio::Kind::kRegistered, radio::StatusFrame{hr}));
  if (FAILED(hr)) return hr;
  const HandleId id = m_nextHandleId++;
  m_handles[id] = Handle{std::move(sink), frame.index, frame.notificationClasses};
  *pId = id;
  return S_OK;
}

void Subscriber::Unregister(HandleId id) {
  platform::MutexLock lock(&m_mutex);
  m_handles.erase(id);
  for (auto& [deliveryId, pending] : m_pending) Answer(pending, id, kGone);
}

void Subscriber::Submit(HandleId id, const radio::SubmitFrame& frame) {
  tpdu::Result<tpdu::Submit> decoded = tpdu::DecodeSubmit(frame.tpdu);
  // Asked before this subscriber's lock is taken: the network's lock is never
  // taken under a subscriber's.
  const std::shared_ptr<GatewayPort> gateway = decoded ? m_network->GatewayFor(decoded->destinationAddress) : nullptr;
  std::optional<GatewaySubmitFrame> forwarded;
  std::shared_ptr<FrameSink> sink;
  coding::Bytes result;
  std::uint32_t delayMilliseconds = 0;
  std::optional<tpdu::Submit> routed;
  {
    platform::MutexLock lock(&m_mutex);
    auto handle = m_handles.find(id);
    if (handle == m_handles.end()) return;
    sink = handle->second.sink;
    if (!decoded) {
      sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, E_INVALIDARG}));
      return;
    }
    const FaultTable::SendOutcome outcome = m_faults.NextSend();
    using What = FaultTable::SendOutcome::What;
    if (outcome.what == What::kRefuse) {
      sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, outcome.code}));
      Record(*decoded, frame.tpdu, {SendResult::What::kRefused, static_cast<std::uint32_t>(outcome.code)});
      return;
    }
    sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, S_OK}));
    if (outcome.what == What::kSilent) {
      Record(*decoded, frame.tpdu, {SendResult::What::kUnanswered});
      return;
    }
    if (outcome.what == What::kFail) {
      Record(*decoded, frame.tpdu, {SendResult::What::kFailed, outcome.word});
      result = radio::Encode(radio::SendResultFrame{frame.commandId, RIL_RESULT_ERROR, outcome.word});
    } else {
      // The device sends TP-MR 0: the network numbers the messages it takes.
      tpdu::Submit submit = std::move(decoded).value();
      submit.messageReference = m_nextReference++;
      coding::Bytes stored = frame.tpdu;
      stored[1] = submit.messageReference;  // TP-MR follows the first octet
      Record(submit, stored, {});
      if (gateway) {
        forwarded = GatewaySubmitFrame{0, m_number.Text(), AddressText(submit.destinationAddress), stored};
        routed = std::move(submit);
      } else {
        result = radio::Encode(radio::SendResultFrame{frame.commandId, RIL_RESULT_OK, submit.messageReference});
        routed = std::move(submit);
      }
    }
    delayMilliseconds = outcome.delayMilliseconds;
    if (forwarded) {
      delayMilliseconds = 0;
    } else if (delayMilliseconds == 0) {
      sink->Send(std::move(result));
    }
  }
  if (forwarded) {
    m_network->ReportGateway(*this, *routed);
    gateway->Forward(std::move(*forwarded),
                     [sink, commandId = frame.commandId](std::uint32_t code, std::uint32_t word) {
                       sink->Send(radio::Encode(radio::SendResultFrame{commandId, code, word}));
                     });
    return;
  }
  if (delayMilliseconds > 0) {
    m_network->After(std::chrono::milliseconds(delayMilliseconds),
                     [sink, result = std::move(result)]() mutable { sink->Send(std::move(result)); });
  }
  if (routed) m_network->Route(*this, *routed);
}

void Subscriber::Record(const tpdu::Submit& submit, coding::ByteView pdu, const SendResult& result) {
  std::string problem;
  if (!AppendLine(m_outboxPath, FormatOutboxLine(submit, pdu, m_network->Now(), result), &problem)) {
    std::fprintf(stderr, "radio: cannot append to %s: %s\n", m_outboxPath.c_str(), problem.c_str());
  }
}

void Subscriber::Delivered(HandleId id, const radio::DeliveredFrame& frame) {
  platform::MutexLock lock(&m_mutex);
  auto pending = m_pending.find(frame.deliveryId);
  if (pending == m_pending.end()) return;  // handed over by routing, or its wait has ended
  const Pending answered = pending->second;
  if (answered.handle != id) return;  // not given to this handle: a forged answer
  m_pending.erase(pending);
  Answer(answered, id, frame.hr < 0 ? RefusalText(frame) : std::string());
}

void Subscriber::Answer(const Pending& pending, HandleId id, const std::string& failure) {
  if (pending.handle != id) return;
  Batch& batch = *pending.batch;
  auto left = batch.partsLeft.find(id);
  if (left == batch.partsLeft.end()) return;  // this handle refused or left already
  if (!failure.empty()) {
    if (batch.failure.empty()) batch.failure = failure;
    batch.partsLeft.erase(left);
  } else if (--left->second == 0) {
    batch.bTaken = true;
    batch.partsLeft.erase(left);
  }
  m_answered.NotifyAll();
}

std::vector<HandleId> Subscriber::MessageHandles() const {
  std::vector<HandleId> ids;
  for (const auto& [id, handle] : m_handles) {
    if ((handle.classes & RIL_NCLASS_MESSAGE) != 0) ids.push_back(id);
  }
  return ids;
}

ControlReplyFrame Subscriber::Deliver(const ControlDeliverFrame& frame) {
  if (frame.tpdus.empty()) return {1, "nothing to deliver"};
  for (std::size_t i = 0; i < frame.tpdus.size(); ++i) {
    tpdu::Result<tpdu::Deliver> decoded = tpdu::DecodeDeliver(frame.tpdus[i]);
    if (!decoded) {
      std::string part = frame.tpdus.size() > 1 ? "part " + std::to_string(i + 1) + ": " : "";
      return {1, part + decoded.error().Message() + " (check the PDU)"};
    }
  }

  platform::MutexLock lock(&m_mutex);
  if (m_bStopping) return {1, kStopped};
  const std::vector<HandleId> targets = MessageHandles();
  if (targets.empty()) return {1, kNoDeviceRegistered};
  Batch batch;
  std::vector<std::uint32_t> ids;
  for (HandleId id : targets) {
    // Each handle's parts go to its queue whole or not at all: a handle that
    // has not read what it was given is left out instead of being closed.
    std::vector<coding::Bytes> frames;
    const std::uint32_t first = m_nextDeliveryId;
    for (const coding::Bytes& tpdu : frame.tpdus) {
      frames.push_back(radio::Encode(radio::DeliverFrame{m_nextDeliveryId++, tpdu}));
    }
    if (!m_handles[id].sink->TrySend(std::move(frames))) continue;
    batch.partsLeft[id] = frame.tpdus.size();
    for (std::uint32_t deliveryId = first; deliveryId != m_nextDeliveryId; ++deliveryId) {
      ids.push_back(deliveryId);
      m_pending[deliveryId] = Pending{&batch, id};
    }
  }
  if (batch.partsLeft.empty()) return {1, kQueueFull};
  const auto deadline = std::chrono::steady_clock::now() + m_network->DeliverTimeout();
  while (!batch.bTaken && !batch.partsLeft.empty() && !m_bStopping && std::chrono::steady_clock::now() < deadline) {
    m_answered.WaitUntil(&m_mutex, deadline);
  }
  for (std::uint32_t deliveryId : ids) m_pending.erase(deliveryId);
  if (batch.bTaken) return {0, ""};
  if (!batch.failure.empty()) return {1, batch.failure};
  if (m_bStopping) return {1, kStopped};
  return {1, "the device did not take the SMS within " + Seconds(m_network->DeliverTimeout()) + " s"};
}

ControlReplyFrame Subscriber::InjectFault(const ControlFaultFrame& frame) {
  Fault fault;
  std::string problem;
  if (!ParseFault(frame.spec, &fault, &problem)) return {1, problem};
  platform::MutexLock lock(&m_mutex);
  m_faults.Apply(fault);
  return {0, ""};
}

std::optional<ControlStateFrame> Subscriber::State() {
  platform::MutexLock lock(&m_mutex);
  return ControlStateFrame{static_cast<std::uint32_t>(m_handles.size()),
                           static_cast<std::uint32_t>(MessageHandles().size())};
}

ControlReplyFrame Subscriber::InjectMemberFault(const ControlFaultFrame& frame) {
  Fault fault;
  std::string problem;
  if (!ParseMemberFault(frame.spec, &fault, &problem)) return {1, problem};
  platform::MutexLock lock(&m_mutex);
  m_faults.Apply(fault);
  return {0, ""};
}

Subscriber::HandOutcome Subscriber::Hand(const coding::Bytes& tpdu) {
  platform::MutexLock lock(&m_mutex);
  switch (m_faults.NextDelivery()) {
    case FaultTable::DeliveryOutcome::kDetached: return HandOutcome::kDetached;
    case FaultTable::DeliveryOutcome::kDrop: return HandOutcome::kDropped;
    case FaultTable::DeliveryOutcome::kGood: break;
  }
  const std::vector<HandleId> targets = MessageHandles();
  if (targets.empty()) return HandOutcome::kNotRegistered;
  for (HandleId id : targets) {
    m_handles[id].sink->Send(radio::Encode(radio::DeliverFrame{m_nextDeliveryId++, tpdu}));
  }
  return HandOutcome::kHanded;
}

void Subscriber::Stop() {
  platform::MutexLock lock(&m_mutex);
  m_bStopping = true;
  m_answered.NotifyAll();
}

// ---- the network -------------------------------------------------------------------

SimNetwork::SimNetwork(Options options) : m_options(std::move(options)) {
  m_timerThread = std::thread([this] { TimerLoop(); });
}

SimNetwork::~SimNetwork() {
  Stop();
  {
    platform::MutexLock lock(&m_mutex);
    m_bEnding = true;
    m_timerWake.NotifyAll();
  }
  m_timerThread.join();
}

Subscriber* SimNetwork::AddSubscriber(Number number, std::string outboxPath) {
  platform::MutexLock lock(&m_mutex);
  m_subscribers.push_back(std::shared_ptr<Subscriber>(new Subscriber(this, std::move(number), std::move(outboxPath))));
  return m_subscribers.back().get();
}

void SimNetwork::RemoveSubscriber(Subscriber* subscriber) {
  std::shared_ptr<Subscriber> removed;
  {
    platform::MutexLock lock(&m_mutex);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end(); ++it) {
      if (it->get() == subscriber) {
        removed = std::move(*it);
        m_subscribers.erase(it);
        break;
      }
    }
  }
  if (!removed) return;
  removed->Stop();
  // Connections may still be ending on it; it lives as long as the network.
  platform::MutexLock lock(&m_mutex);
  m_retired.push_back(std::move(removed));
}

void SimNetwork::Stop() {
  std::vector<Subscriber*> subscribers;
  {
    platform::MutexLock lock(&m_mutex);
    m_bStopping = true;
    m_timers.clear();
    for (const auto& subscriber : m_subscribers) subscribers.push_back(subscriber.get());
  }
  for (Subscriber* subscriber : subscribers) subscriber->Stop();
}

namespace {

// Whether more parts of a concatenated message are to come after this one:
// its concatenation element (8-bit or 16-bit reference) has a sequence
// number below the count. A header that does not parse has none.
bool MorePartsFollow(const tpdu::UserData& userData) {
  if (!userData.header) return false;
  udh::Header header;
  if (udh::Parse(*userData.header, &header) || !header.concatenation) return false;
  return header.concatenation->sequence != 0 && header.concatenation->sequence < header.concatenation->count;
}

}  // namespace

void SimNetwork::Route(const Subscriber& from, const tpdu::Submit& submit) {
  RouteReport report;
  report.from = from.number().Text();
  report.to = AddressText(submit.destinationAddress);
  report.reference = submit.messageReference;
  if (tpdu::Result<coding::Bytes> taken = tpdu::EncodeSubmit(submit)) report.tpdu = std::move(taken).value();
  std::shared_ptr<Subscriber> target;
  {
    platform::MutexLock lock(&m_mutex);
    for (const auto& subscriber : m_subscribers) {
      if (NumberMatches(subscriber->number(), submit.destinationAddress)) target = subscriber;
    }
  }
  if (target == nullptr) {
    const tpdu::Address& to = submit.destinationAddress;
    if (to.typeOfNumber != tpdu::TypeOfNumber::kAlphanumeric && !to.digits.empty()) {
      report.what = RouteReport::What::kNoSuchNumber;
    }
  } else if (target.get() != &from || m_options.loopback) {
    tpdu::Deliver deliver;
    deliver.moreMessagesToSend = MorePartsFollow(submit.userData);
    deliver.originatingAddress = AddressOf(from.number());
    deliver.protocolIdentifier = submit.protocolIdentifier;
    deliver.dataCodingScheme = submit.dataCodingScheme;
    deliver.userData = submit.userData;
    std::optional<coding::Bytes> bytes;
    tpdu::Result<tpdu::Timestamp> stamp = tpdu::TimestampFromUnixSeconds(Now(), 0);
    if (stamp) {  // else a clock outside 1990..2089
      deliver.serviceCentreTimeStamp = *stamp;
      tpdu::Result<coding::Bytes> encoded = tpdu::EncodeDeliver(deliver);
      if (encoded) bytes = std::move(encoded).value();
    }
    if (bytes) {
      switch (target->Hand(*bytes)) {
        case Subscriber::HandOutcome::kHanded: report.what = RouteReport::What::kDelivered; break;
        case Subscriber::HandOutcome::kNotRegistered: report.what = RouteReport::What::kNotRegistered; break;
        case Subscriber::HandOutcome::kDetached: report.what = RouteReport::What::kDetached; break;
        case Subscriber::HandOutcome::kDropped: report.what = RouteReport::What::kDropped; break;
      }
    }
  }
  if (m_options.onRouted) m_options.onRouted(report);
}

void SimNetwork::SetGateway(std::shared_ptr<GatewayPort> gateway) {
  platform::MutexLock lock(&m_mutex);
  m_gateway = std::move(gateway);
}

std::shared_ptr<GatewayPort> SimNetwork::GatewayFor(const tpdu::Address& destination) const {
  if (destination.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric || destination.digits.empty()) return nullptr;
  platform::MutexLock lock(&m_mutex);
  if (!m_gateway) return nullptr;
  for (const auto& subscriber : m_subscribers) {
    if (NumberMatches(subscriber->number(), destination)) return nullptr;
  }
  return m_gateway;
}

void SimNetwork::ReportGateway(const Subscriber& from, const tpdu::Submit& submit) const {
  RouteReport report;
  report.what = RouteReport::What::kGateway;
  report.from = from.number().Text();
  report.to = AddressText(submit.destinationAddress);
  report.reference = submit.messageReference;
  if (tpdu::Result<coding::Bytes> taken = tpdu::EncodeSubmit(submit)) report.tpdu = std::move(taken).value();
  // The network's record of a message handed to the gateway belongs here.
  if (m_options.onRouted) m_options.onRouted(report);
}

ControlReplyFrame SimNetwork::Inject(const NetworkSendFrame& frame) {
  ControlReplyFrame reply = InjectNow(frame);
  if (m_options.onInjected) m_options.onInjected(frame, reply);
  return reply;
}

ControlReplyFrame SimNetwork::InjectNow(const NetworkSendFrame& frame) {
  const std::optional<Number> number = ParseNumber(frame.to);
  if (!number) return {1, "bad number '" + frame.to + "' (digits, after + for an international number)"};
  std::shared_ptr<Subscriber> target;
  {
    platform::MutexLock lock(&m_mutex);
    for (const auto& subscriber : m_subscribers) {
      if (NumberMatches(subscriber->number(), AddressOf(*number))) target = subscriber;
    }
  }
  if (!target) return {1, "no member has the number " + number->Text() + " (see NETDIR/members)"};
  return target->Deliver(ControlDeliverFrame{frame.tpdus});
}

void SimNetwork::After(std::chrono::milliseconds delay, std::function<void()> task) {
  platform::MutexLock lock(&m_mutex);
  if (m_bStopping) return;
  m_timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  m_timerWake.NotifyAll();
}

std::int64_t SimNetwork::Now() const {
  if (m_options.clock) return m_options.clock();
  return static_cast<std::int64_t>(std::time(nullptr));
}

void SimNetwork::TimerLoop() {
  platform::MutexLock lock(&m_mutex);
  while (!m_bEnding) {
    if (m_timers.empty()) {
      m_timerWake.Wait(&m_mutex);
      continue;
    }
    auto first = m_timers.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      m_timerWake.WaitUntil(&m_mutex, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    m_timers.erase(first);
    lock.Unlock();
    task();
    lock.Lock();
  }
}

}  // namespace simnet
