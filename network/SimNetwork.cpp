// The simulated network's logic (see SimNetwork.h).
#include "network/SimNetwork.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <utility>

#include "network/Outbox.h"
#include "platform/udh.h"

namespace simnet {
namespace {

// Upper limit for the count of a fault and for --skip. ParseDecimal reads at most nine digits, so
// a limit above 999999999 could not be reached.
constexpr std::uint32_t kMaxFaultCount = 1000000;
constexpr std::uint32_t kMaxDelayMilliseconds = 600000;

// Ends the messages that list the faults. ParseMemberFault cuts such a message at "(one of: " and
// writes this list again with its own two words, so that phrase has to stay the same in both
// functions.
const char kFaultNames[] = "refuse-registrations, refuse-sends, fail-sends, delay-results, silent, clear";
const char kGone[] = "a device closed its connection before it took the SMS";
const char kStopped[] = "the radio stopped before the device took the SMS";
const char kQueueFull[] =
    "the device has not yet read the SMS it was given before (its queue is full); try again once it has taken them";

// Splits at blanks and tabs; "  drop  3 " gives "drop" and "3", and blank text gives no words. The
// words are views into `text`, which has to outlive them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    // Blanks at the end of the text leave `end` equal to `pos`; without this test they would add
    // an empty last word.
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A plain decimal from `low` to `high`.
bool ParseDecimal(std::string_view text, std::uint32_t low, std::uint32_t high, std::uint32_t* pValue) {
  // Nine digits make at most 999999999, so the sum below cannot overflow 32 bits. Leading zeros
  // count towards the nine. On failure *pValue keeps what it had.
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
  // The prefix goes only when something follows it: a bare "0x" stays whole and then fails at the
  // 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // Eight digits fill 32 bits exactly, so the shift below pushes no digit out.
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

// %g drops trailing zeros: 30000 ms reads "30" and 1500 ms reads "1.5".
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
  // Tested after the '+' is removed, so a lone '+' is no number and the sign does not count
  // towards the address limit.
  if (text.empty() || text.size() > tpdu::kMaxAddressDigits) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  number.digits = std::string(text);
  return number;
}

// Tells whether a destination as dialled means this number. Equal digits match whatever the two
// types are; otherwise exactly one side must be international, and the other must be its tail
// after one to three digits. The number +4930123456 is met by a national 30123456: two digits are
// extra, and the rest is the same.
bool NumberMatches(const Number& number, const tpdu::Address& destination) {
  if (destination.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric || destination.digits.empty()) return false;
  const std::string& to = destination.digits;
  if (to == number.digits) return true;
  // A national form of an international number: its digits after the
  // country code.
  const bool bToInternational = destination.typeOfNumber == tpdu::TypeOfNumber::kInternational;
  // The international side is taken as the longer one. When both sides or neither are
  // international the choice does not matter, since the two tests below return false.
  const std::string& longer = number.international && !bToInternational ? number.digits : to;
  const std::string& shorter = number.international && !bToInternational ? to : number.digits;
  if (!number.international && !bToInternational) return false;
  if (number.international && bToInternational) return false;
  // Zero when `longer` is not in fact longer, because the unsigned difference would wrap; the test
  // for at least one extra digit then fails.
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
  // `next` is the first word not yet used. Each branch moves it past what it understood, and the
  // check at the end refuses whatever is left. *pFault is written only when the whole spec was
  // good; on failure *pProblem says why.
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
    // `next` still stands on the option itself, so its value is one word further on.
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
      // Any other word ends the loop without an error here; the check for leftover words reports
      // it.
      if (words[next] != "--code") break;
      if (!optionValue("--code", "a failure HRESULT in hex, such as 0x81000704", &value)) return false;
      std::uint32_t code = 0;
      // A failure HRESULT has its top bit set. A success code here would make Register store the
      // handle it was told to refuse, and would acknowledge a refused submit as good.
      if (!ParseHexWord(value, &code) || (code & 0x80000000u) == 0) {
        *pProblem = "bad --code '" + std::string(value) + "' (a failure HRESULT in hex, such as 0x81000704)";
        return false;
      }
      fault.code = static_cast<HRESULT>(code);
    }
  } else if (name == "fail-sends") {
    // "fail-sends 2 --word 0x81000448 --skip 1" lets one send through and fails the next two with
    // that word. The two options may come in either order.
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
    // Complains of the missing --word only when all words were used; if an unknown word stopped
    // the loop, the leftover check names that word instead.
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
    // Zero is allowed, and ends an earlier delay without clearing the other faults.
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

// Takes "detach" and "drop N" itself and leaves the rest to ParseFault. InjectFault calls
// ParseFault directly, so a device's own control socket knows neither of the two.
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
    // Only the messages that list the faults hold this phrase. A word quoted from the spec cannot
    // bring it in, since the phrase has blanks and words have none.
    if (pProblem->find("(one of: ") != std::string::npos) {
      *pProblem = pProblem->substr(0, pProblem->find("(one of: ")) + "(one of: " + kFaultNames + ", detach, drop)";
    }
    return false;
  }
  return true;
}

// Each kind has its own fields, so faults of different kinds hold side by side, while a new one of
// the same kind replaces the old one with its remaining count. The callers hold the subscriber's
// lock.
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
    // A fresh table resets everything at once, the detached state included, which no other case
    // here sets back.
    case FaultKind::kClear: *this = FaultTable(); break;
    case FaultKind::kDetach: m_bDetached = true; break;
    case FaultKind::kDrop: m_drop = fault.count; break;
  }
}

// Looks without using up a drop, so that HandStored can ask before it knows whether a handle is
// there to receive.
bool FaultTable::NextDeliveryWouldDetach() const { return m_bDetached; }

// Being detached comes first and leaves the drop count alone. After "drop 2" the results are
// kDrop, kDrop, then kGood.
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

// Uses up one step of the faults for each call, so it has to be called once per submit. Refusals
// come before silence, and silence before failures; while an earlier one applies, the counters of
// the later ones stand still.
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
  // The delay applies to good and failed sends alike; a refused or silent send has no result to
  // delay and has returned above.
  outcome.delayMilliseconds = m_delayMilliseconds;
  if (m_failSends > 0) {
    // With skip 1 and count 2, the first send only lowers the skip, the second and third fail, and
    // the fourth is good again.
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

// The index is checked before the faults are asked, so a bad index does not use up a refusal. The
// lock ends before Pump is called, because Pump takes the pump lock first and this one inside it.
// Passing true lets waiting messages go out ahead of their back-off.
HRESULT Subscriber::Register(std::shared_ptr<FrameSink> sink, const radio::RegisterFrame& frame, HandleId* pId) {
  {
    platform::MutexLock lock(&m_mutex);
    // Answered under the lock, so that no delivery can reach the handle
    // before its kRegistered does.
    const HRESULT hr = frame.index < 1 || frame.index > 15 ? E_INVALIDARG : m_faults.NextRegistration();
    // On success the status sent is kTakesMemoryAvailable instead of S_OK, while the method itself
    // returns S_OK.
    sink->Send(
        radio::Encode(radio::Kind::kRegistered, radio::StatusFrame{SUCCEEDED(hr) ? radio::kTakesMemoryAvailable : hr}));
    if (FAILED(hr)) return hr;
    const HandleId id = m_nextHandleId++;
    m_handles[id] = Handle{std::move(sink), frame.index, frame.notificationClasses};
    *pId = id;
  }
  // A device that registers for messages gets what waited for it.
  if ((frame.notificationClasses & RIL_NCLASS_MESSAGE) != 0) m_network->Pump(this, true);
  return S_OK;
}

// Ends what still waits for this handle in both ways of delivering: a blocked Deliver counts the
// handle as failed, and a stored message stops waiting for its answer.
void Subscriber::Unregister(HandleId id) {
  std::vector<Outcome> done;
  {
    platform::MutexLock lock(&m_mutex);
    m_handles.erase(id);
    // Answer leaves m_pending as it is, so the loop may go on; Deliver removes its own entries
    // when it ends.
    for (auto& [deliveryId, pending] : m_pending) Answer(pending, id, kGone);
    for (auto routed = m_routed.begin(); routed != m_routed.end();) {
      // Taken first, because AnswerRouted may erase the entry `routed` points to.
      auto next = std::next(routed);
      AnswerRouted(routed, id, nullptr, &done);
      routed = next;
    }
  }
  // Called after the lock is released: Answered takes the pump lock and then this one again
  // through Settled.
  if (!done.empty()) m_network->Answered(this, done);
}

// Works in three stages. What needs the network or the store is asked before the lock; the
// acknowledgement, the fault and the kind of result are settled under it; forwarding, routing and
// delayed answers follow after it. An acknowledged submit thus gets its result from the gateway,
// from `answer`, or from `result` directly.
void Subscriber::Submit(HandleId id, const radio::SubmitFrame& frame) {
  tpdu::Result<tpdu::Submit> decoded = tpdu::DecodeSubmit(frame.tpdu);
  // Asked before this subscriber's lock is taken: the network's lock is never
  // taken under a subscriber's.
  const std::shared_ptr<GatewayPort> gateway = decoded ? m_network->GatewayFor(decoded->destinationAddress) : nullptr;
  std::optional<GatewaySubmitFrame> forwarded;
  std::shared_ptr<FrameSink> sink;
  coding::Bytes result;
  std::uint32_t delayMilliseconds = 0;
  // Set only for a message that was given a new reference. With `forwarded` it goes to the
  // gateway, without it to Route; when both are empty, `result` already holds the final answer.
  std::optional<tpdu::Submit> routed;
  coding::Bytes routedPdu;
  bool bQueueFull = false;
  // Before the lock: admission looks at the member the message is for.
  const HRESULT admitted = decoded ? m_network->Admit(*this, *decoded) : S_OK;
  // A submit that asks for duplicates to be rejected (TP-RD) and that the
  // network took before (the sender did not hear the answer: the network was
  // killed first) is answered as taken then, and not taken again.
  std::optional<std::int64_t> digest;
  std::optional<MessageStore::Submitted> taken;
  if (decoded && decoded->rejectDuplicates && m_network->Store() != nullptr && !gateway) {
    // Kept even when no earlier submit is found: Route stores it with the message, which is what
    // lets a later repeat be recognised.
    digest = SubmitDigest(frame.tpdu);
    taken = m_network->Store()->FindSubmit(m_number.Text(), *digest, m_network->Now() - kDuplicateWindowSeconds);
  }
  {
    platform::MutexLock lock(&m_mutex);
    auto handle = m_handles.find(id);
    // The handle was unregistered meanwhile: nothing is sent, recorded or routed.
    if (handle == m_handles.end()) return;
    sink = handle->second.sink;
    // Comes before NextSend, so a TPDU that cannot be read uses up no fault.
    if (!decoded) {
      sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, E_INVALIDARG}));
      return;
    }
    // Asked for every submit that decodes, also for one that turns out to be a repeat or to meet a
    // full queue; those use up fault counts too. A fail fault wins over both.
    const FaultTable::SendOutcome outcome = m_faults.NextSend();
    using What = FaultTable::SendOutcome::What;
    if (outcome.what == What::kRefuse) {
      sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, outcome.code}));
      Record(*decoded, frame.tpdu, {SendResult::What::kRefused, static_cast<std::uint32_t>(outcome.code)});
      return;
    }
    // Sent before any result can be made, and under the lock, so the handle sees the
    // acknowledgement first.
    sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, S_OK}));
    if (outcome.what == What::kSilent) {
      Record(*decoded, frame.tpdu, {SendResult::What::kUnanswered});
      return;
    }
    if (outcome.what == What::kFail) {
      Record(*decoded, frame.tpdu, {SendResult::What::kFailed, outcome.word});
      result = radio::Encode(radio::SendResultFrame{frame.commandId, RIL_RESULT_ERROR, outcome.word});
    } else if (FAILED(admitted)) {
      Record(*decoded, frame.tpdu, {SendResult::What::kFailed, static_cast<std::uint32_t>(admitted)});
      result = radio::Encode(
          radio::SendResultFrame{frame.commandId, RIL_RESULT_ERROR, static_cast<std::uint32_t>(admitted)});
      // The report for onRouted has to wait until the lock is released; Route, which reports other
      // messages, is not called for this one.
      bQueueFull = true;
    } else if (taken) {
      // A repeat is written to the outbox but gets no new reference and is not routed; the sender
      // hears the reference of the first time.
      Record(*decoded, frame.tpdu, {});
      result = radio::Encode(
          radio::SendResultFrame{frame.commandId, RIL_RESULT_OK, static_cast<std::uint32_t>(taken->reference)});
    } else {
      // The device sends TP-MR 0: the network numbers the messages it takes.
      tpdu::Submit submit = std::move(decoded).value();
      // TP-MR is a single octet, so references come round again; the store's record id is what
      // tells messages apart.
      submit.messageReference = m_nextReference++;
      coding::Bytes stored = frame.tpdu;
      stored[1] = submit.messageReference;  // TP-MR follows the first octet
      if (gateway) {
        Record(submit, stored, {});
        forwarded = GatewaySubmitFrame{0, m_number.Text(), AddressText(submit.destinationAddress), stored};
      } else {
        // Recorded in the outbox once the network knows whether it took it.
        routedPdu = stored;
        result = radio::Encode(radio::SendResultFrame{frame.commandId, RIL_RESULT_OK, submit.messageReference});
      }
      routed = std::move(submit);
    }
    delayMilliseconds = outcome.delayMilliseconds;
    if (forwarded) {
      // The gateway decides when its result comes, so a delay fault has no effect on a forwarded
      // message.
      delayMilliseconds = 0;
    } else if (delayMilliseconds == 0 && !routed) {
      // Only for a result that needs no routing: a fail fault, a full queue or a repeat.
      sink->Send(std::move(result));
    }
  }
  if (forwarded) {
    const std::int64_t recordId = m_network->ReportGateway(*this, *routed);
    // ReportGateway returns 0 when nothing was recorded; the callback then has no record to
    // update.
    MessageStore* store = recordId != 0 ? m_network->Store() : nullptr;
    // The callback may run after this method has returned. It shares ownership of the sink but
    // holds the store as a bare pointer, so the store has to outlive it.
    gateway->Forward(std::move(*forwarded),
                     [sink, commandId = frame.commandId, store, recordId](std::uint32_t code, std::uint32_t word) {
                       sink->Send(radio::Encode(radio::SendResultFrame{commandId, code, word}));
                       if (store != nullptr) store->GatewayAnswered(recordId, code == RIL_RESULT_OK, word);
                     });
    return;
  }
  // A message routed is answered once it is recorded, never before: a
  // network killed in between has not told the sender it took what it lost.
  // A message the network could not record is refused (the sender tries
  // again), never answered as taken.
  auto answer = [this, sink, delayMilliseconds, &result, &routed, &routedPdu,
                 commandId = frame.commandId](HRESULT taken) {
    {
      // Record needs this lock. It is released again before the result is sent or queued, since
      // After takes the network's lock.
      platform::MutexLock lock(&m_mutex);
      Record(*routed, routedPdu,
             SUCCEEDED(taken) ? SendResult{}
                              : SendResult{SendResult::What::kFailed, static_cast<std::uint32_t>(taken)});
    }
    if (FAILED(taken)) {
      // Replaces the good result prepared under the lock, before anyone has seen it.
      result = radio::Encode(radio::SendResultFrame{commandId, RIL_RESULT_ERROR, static_cast<std::uint32_t>(taken)});
    }
    if (delayMilliseconds == 0) {
      sink->Send(std::move(result));
      return;
    }
    m_network->After(std::chrono::milliseconds(delayMilliseconds),
                     [sink, result = std::move(result)]() mutable { sink->Send(std::move(result)); });
  };
  if (routed) {
    // Route calls `answer` exactly once and before it returns. It has to: the lambda refers to
    // locals of this method and moves `result` away.
    m_network->Route(*this, *routed, digest, answer);
  } else if (delayMilliseconds > 0) {
    // A result of its own (a fail fault's, or a refusal), delayed.
    m_network->After(std::chrono::milliseconds(delayMilliseconds),
                     [sink, result = std::move(result)]() mutable { sink->Send(std::move(result)); });
  }
  if (bQueueFull && m_network->m_options.onRouted) {
    RouteReport report;
    report.what = RouteReport::What::kRefused;
    report.from = m_number.Text();
    report.to = AddressText(decoded->destinationAddress);
    m_network->m_options.onRouted(report);
  }
}

// Called with m_mutex held, so outbox lines of one subscriber do not mix. A failed append is only
// printed; it does not change what the sender is told.
void Subscriber::Record(const tpdu::Submit& submit, coding::ByteView pdu, const SendResult& result) {
  std::string problem;
  if (!AppendLine(m_outboxPath, FormatOutboxLine(submit, pdu, m_network->Now(), result), &problem)) {
    std::fprintf(stderr, "radio: cannot append to %s: %s\n", m_outboxPath.c_str(), problem.c_str());
  }
}

// Delivery ids for stored messages and for Deliver come from one counter, so an id stands in one
// of the two maps at most. One that is in neither is ignored.
void Subscriber::Delivered(HandleId id, const radio::DeliveredFrame& frame) {
  std::vector<Outcome> done;
  {
    platform::MutexLock lock(&m_mutex);
    auto routed = m_routed.find(frame.deliveryId);
    if (routed != m_routed.end()) {
      AnswerRouted(routed, id, &frame, &done);
    } else {
      auto pending = m_pending.find(frame.deliveryId);
      if (pending == m_pending.end()) return;  // handed over without a store, or its wait has ended
      // Copied, because the entry is erased before Answer uses it.
      const Pending answered = pending->second;
      if (answered.handle != id) return;  // not given to this handle: a forged answer
      m_pending.erase(pending);
      // An hr of zero or above counts as taken, which Answer reads from an empty failure text.
      Answer(answered, id, frame.hr < 0 ? RefusalText(frame) : std::string());
    }
  }
  if (!done.empty()) m_network->Answered(this, done);
}

// Only a handle that is registered for messages counts. The lock ends before the network is
// called, which takes the pump lock first.
void Subscriber::MemoryAvailable(HandleId id) {
  {
    platform::MutexLock lock(&m_mutex);
    auto handle = m_handles.find(id);
    if (handle == m_handles.end() || (handle->second.classes & RIL_NCLASS_MESSAGE) == 0) return;
  }
  m_network->MemoryAvailable(this);
}

// Strikes one handle off those a stored message was given to, and adds an outcome to *pDone only
// when the last one is gone. A null `answer` means the connection closed. A second answer from the
// same handle finds nothing and is ignored. Needs m_mutex; `routed` is no longer valid once the
// outcome is added.
void Subscriber::AnswerRouted(std::map<std::uint32_t, Routed>::iterator routed, HandleId id,
                              const radio::DeliveredFrame* answer, std::vector<Outcome>* pDone) {
  Routed& r = routed->second;
  auto handle = std::find(r.handles.begin(), r.handles.end(), id);
  if (handle == r.handles.end()) return;
  r.handles.erase(handle);
  if (answer != nullptr && answer->hr >= 0) {
    r.bTaken = true;
  } else if (answer != nullptr && answer->hr == RIL_E_MEMORYCAPACITYEXCEEDED) {
    r.bFull = true;
  } else if (answer != nullptr && !r.refusal) {
    // Only the first refusal is kept for the record.
    r.refusal = *answer;
  }
  if (!r.handles.empty()) return;
  // One handle that took the message outweighs all others, and a full memory outweighs a refusal:
  // of three handles answering refused, full and taken, the outcome is kTaken. If all closed
  // without an answer, `what` keeps its starting value.
  Outcome outcome;
  outcome.recordId = r.recordId;
  if (r.bTaken) {
    outcome.what = Outcome::What::kTaken;
  } else if (r.bFull) {
    outcome.what = Outcome::What::kFull;
    outcome.hr = RIL_E_MEMORYCAPACITYEXCEEDED;
  } else if (r.refusal) {
    outcome.what = Outcome::What::kRefused;
    outcome.hr = r.refusal->hr;
    outcome.reason = RefusalText(*r.refusal);
  }
  // Still outstanding until the store has the outcome (Settled).
  m_routed.erase(routed);
  pDone->push_back(std::move(outcome));
}

// Lets HandStored hand these messages out again if the store still queues them; so it has to
// follow the store's update, as in Answered.
void Subscriber::Settled(const std::vector<Outcome>& outcomes) {
  platform::MutexLock lock(&m_mutex);
  for (const Outcome& outcome : outcomes) m_outstanding.erase(outcome.recordId);
}

// Counts one handle's answer to one part of a Deliver batch. Of two parts, the first good answer
// lowers the count to 1 and the second to 0, which makes the batch taken. After a refusal the
// handle's entry is gone and its further answers are ignored. Needs m_mutex.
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
  // Wakes all waiters, because several Deliver calls may share this condition; each looks at its
  // own batch again.
  m_answered.NotifyAll();
}

std::vector<HandleId> Subscriber::MessageHandles() const {
  std::vector<HandleId> ids;
  for (const auto& [id, handle] : m_handles) {
    if ((handle.classes & RIL_NCLASS_MESSAGE) != 0) ids.push_back(id);
  }
  return ids;
}

// Gives the parts to every handle registered for messages and blocks until one has taken them all,
// none is left, the service stops or time runs out. All parts are decoded first, so a bad last
// part does not leave the earlier ones delivered.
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
  // Lives on this stack while m_pending points to it. Every path out of here after an entry was
  // made must first erase the entries, under the lock.
  Batch batch;
  std::vector<std::uint32_t> ids;
  for (HandleId id : targets) {
    // Each handle's parts go to its queue whole or not at all: a handle that
    // has not read what it was given is left out instead of being closed.
    std::vector<coding::Bytes> frames;
    // Each handle's parts get their own run of ids: with two parts and two handles, 7 and 8 go to
    // the first, 9 and 10 to the second. Ids of a handle that is skipped are not used again.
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
  // The wait releases the lock, so answers can come in. The conditions are checked again after
  // each wake-up, as it may have been for another batch or for a single part.
  while (!batch.bTaken && !batch.partsLeft.empty() && !m_bStopping && std::chrono::steady_clock::now() < deadline) {
    m_answered.WaitUntil(&m_mutex, deadline);
  }
  // From here on a late answer finds no entry, and nothing points to `batch` any more.
  for (std::uint32_t deliveryId : ids) m_pending.erase(deliveryId);
  // Success on one device hides a refusal by another, and a refusal is told before a stop or a
  // timeout.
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
  {
    platform::MutexLock lock(&m_mutex);
    // The lock ends with this block, before Pump takes the pump lock and then this one.
    m_faults.Apply(fault);
  }
  // A member attached again gets what waited.
  if (fault.kind == FaultKind::kClear) m_network->Pump(this, true);
  return {0, ""};
}

// Used without a store: the message is sent once and not remembered, so answers to it are ignored.
// The faults are asked before the handles, so a drop is used up even when no handle is registered.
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

// Hands one queued message to all message handles and remembers who got it, for AnswerRouted. Pump
// calls it under the pump lock.
Subscriber::HandOutcome Subscriber::HandStored(std::int64_t recordId, const coding::Bytes& tpdu) {
  platform::MutexLock lock(&m_mutex);
  // Already given and not yet settled; kHanded makes the pump go on to the next message instead of
  // sending this one twice.
  if (m_outstanding.count(recordId) != 0) return HandOutcome::kHanded;
  if (m_bStopping) return HandOutcome::kNotRegistered;
  const std::vector<HandleId> targets = MessageHandles();
  // One without a handle keeps its drop faults for when it has one.
  if (m_faults.NextDeliveryWouldDetach()) return HandOutcome::kDetached;
  if (targets.empty()) return HandOutcome::kNotRegistered;
  // kDetached cannot come up here, since it was ruled out above under the same lock.
  switch (m_faults.NextDelivery()) {
    case FaultTable::DeliveryOutcome::kDetached: return HandOutcome::kDetached;
    case FaultTable::DeliveryOutcome::kDrop: return HandOutcome::kDropped;
    case FaultTable::DeliveryOutcome::kGood: break;
  }
  // One id is shared by all handles, unlike in Hand and Deliver; the list of handles kept with it
  // tells their answers apart.
  const std::uint32_t deliveryId = m_nextDeliveryId++;
  const coding::Bytes frame = radio::Encode(radio::DeliverFrame{deliveryId, tpdu});
  // A handle that has not read what it was given is left out, not closed;
  // the message waits when none took it, and is tried at the next pump.
  std::vector<HandleId> given;
  for (HandleId id : targets) {
    if (m_handles[id].sink->TrySend({frame})) given.push_back(id);
  }
  if (given.empty()) return HandOutcome::kNotRegistered;
  // An answer may arrive as soon as the frame is sent, but Delivered waits for the lock held here
  // and so finds this entry.
  m_routed[deliveryId] = Routed{recordId, std::move(given), false, false, std::nullopt};
  m_outstanding.insert(recordId);
  return HandOutcome::kHanded;
}

bool Subscriber::IsOutstanding(std::int64_t recordId) {
  platform::MutexLock lock(&m_mutex);
  return m_outstanding.count(recordId) != 0;
}

Subscriber::Summary Subscriber::Summarize() {
  platform::MutexLock lock(&m_mutex);
  Summary summary;
  summary.handles = static_cast<std::uint32_t>(m_handles.size());
  summary.messageHandles = static_cast<std::uint32_t>(MessageHandles().size());
  // Counts messages until the store has their outcome, which is longer than they stay in m_routed.
  summary.outstanding = static_cast<std::uint32_t>(m_outstanding.size());
  return summary;
}

// Wakes blocked Deliver calls, which then return, and makes HandStored hand out nothing more.
void Subscriber::Stop() {
  platform::MutexLock lock(&m_mutex);
  m_bStopping = true;
  m_answered.NotifyAll();
}

// ---- the network -------------------------------------------------------------------

SimNetwork::SimNetwork(Options options) : m_options(std::move(options)) {
  // Started in the body, when the members the loop uses have been initialised.
  m_timerThread = std::thread([this] { TimerLoop(); });
  if (m_options.store != nullptr) After(std::chrono::seconds(60), [this] { Sweep(); });
}

// Stop comes first so that no new timers are added, then the loop is told to end. The join waits
// for a task still running, so this must not run on the timer thread itself.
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

// Does nothing for a pointer it does not know. The subscriber is taken off the list first, so it
// is no longer found by number, and then stopped without the network's lock. A pointer from
// AddSubscriber stays valid afterwards.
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

// Drops waiting timers, delayed results among them, and lets After add no more. The bare pointers
// hold without the lock because removed subscribers are kept too. The timer thread runs on until
// the destructor, which calls this again.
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
  // Part 2 of 3 gives true, part 3 of 3 false; a sequence of 0 counts as none.
  return header.concatenation->sequence != 0 && header.concatenation->sequence < header.concatenation->count;
}

}  // namespace

std::shared_ptr<Subscriber> SimNetwork::Find(const Subscriber& from, const tpdu::Address& to) {
  platform::MutexLock lock(&m_mutex);
  std::shared_ptr<Subscriber> target;
  for (const auto& subscriber : m_subscribers) {
    // The loop goes on after a match, so the subscriber added last wins when several match.
    if (NumberMatches(subscriber->number(), to)) target = subscriber;
  }
  // Without loopback, a message to the sender's own number is treated as if no member had it.
  if (target.get() == &from && !m_options.loopback) return nullptr;
  return target;
}

// Builds what the receiver gets from what the sender gave: the sender's number becomes the
// originating address, and content and coding are carried over. Gives nothing when the time or the
// message cannot be encoded.
std::optional<coding::Bytes> SimNetwork::DeliverOf(const Subscriber& from, const tpdu::Submit& submit) const {
  tpdu::Deliver deliver;
  deliver.moreMessagesToSend = MorePartsFollow(submit.userData);
  deliver.originatingAddress = AddressOf(from.number());
  deliver.protocolIdentifier = submit.protocolIdentifier;
  deliver.dataCodingScheme = submit.dataCodingScheme;
  deliver.userData = submit.userData;
  // StampFor remembers each stamp it gives, so call this once per message; a second call would
  // move the stamp on.
  const std::int64_t second = StampFor(from.number().digits, AddressText(submit.destinationAddress), submit.userData);
  tpdu::Result<tpdu::Timestamp> stamp = tpdu::TimestampFromUnixSeconds(second, 0);
  if (!stamp) return std::nullopt;  // a clock outside 1990..2089
  deliver.serviceCentreTimeStamp = *stamp;
  tpdu::Result<coding::Bytes> encoded = tpdu::EncodeDeliver(deliver);
  if (!encoded) return std::nullopt;
  return std::move(encoded).value();
}

HRESULT SimNetwork::Admit(const Subscriber& from, const tpdu::Submit& submit) {
  // Without a store there is no queue to be full. A destination without a member is let in as
  // well, since Route deals with it.
  if (m_options.store == nullptr) return S_OK;
  const std::shared_ptr<Subscriber> target = Find(from, submit.destinationAddress);
  if (target == nullptr) return S_OK;
  return m_options.store->WaitingFor(target->number().digits) >= m_options.queueLimit ? RIL_E_NETWKTEMPFAILURE : S_OK;
}

// Finds the receiver, has the message stored or handed over directly, and reports the result.
// `answer` is called once on each path. Called without a subscriber's lock, because the target may
// be the sender itself.
void SimNetwork::Route(const Subscriber& from, const tpdu::Submit& submit, std::optional<std::int64_t> submitDigest,
                       const std::function<void(HRESULT)>& answer) {
  RouteReport report;
  report.from = from.number().Text();
  report.to = AddressText(submit.destinationAddress);
  report.reference = submit.messageReference;
  if (tpdu::Result<coding::Bytes> taken = tpdu::EncodeSubmit(submit)) report.tpdu = std::move(taken).value();
  const std::shared_ptr<Subscriber> target = Find(from, submit.destinationAddress);
  const tpdu::Address& to = submit.destinationAddress;
  const bool bNumber = to.typeOfNumber != tpdu::TypeOfNumber::kAlphanumeric && !to.digits.empty();
  // An alphanumeric or empty destination is not reported as a missing number; `what` keeps its
  // starting value.
  if (target == nullptr && bNumber) report.what = RouteReport::What::kNoSuchNumber;
  if (m_options.store != nullptr) {
    RouteStored(from, submit, target, submitDigest, answer, &report);
  } else {
    answer(S_OK);
  }
  if (m_options.store == nullptr && target != nullptr) {
    std::optional<coding::Bytes> bytes = DeliverOf(from, submit);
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

// Members come before the gateway, and the sender's own number counts as a member's, so a message
// to oneself does not leave the network. The shared pointer keeps the gateway alive for the caller
// if SetGateway replaces it.
std::shared_ptr<GatewayPort> SimNetwork::GatewayFor(const tpdu::Address& destination) const {
  if (destination.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric || destination.digits.empty()) return nullptr;
  platform::MutexLock lock(&m_mutex);
  if (!m_gateway) return nullptr;
  for (const auto& subscriber : m_subscribers) {
    if (NumberMatches(subscriber->number(), destination)) return nullptr;
  }
  return m_gateway;
}

std::int64_t SimNetwork::ReportGateway(const Subscriber& from, const tpdu::Submit& submit) const {
  RouteReport report;
  report.what = RouteReport::What::kGateway;
  report.from = from.number().Text();
  report.to = AddressText(submit.destinationAddress);
  report.reference = submit.messageReference;
  if (tpdu::Result<coding::Bytes> taken = tpdu::EncodeSubmit(submit)) report.tpdu = std::move(taken).value();
  if (m_options.store != nullptr) {
    NewMessage message;
    message.taken = Now();
    message.sender = report.from;
    message.destination = report.to;
    message.reference = submit.messageReference;
    std::tie(message.part, message.parts) = PartOf(submit.userData);
    message.reportRequested = submit.statusReportRequest;
    message.expires = ExpiryOf(submit.validityPeriod, message.taken, m_options.defaultValiditySeconds);
    message.state = kStateGateway;
    // Neither `member` nor `deliver` is set, as no subscriber is to receive it. The gateway's
    // answer reaches the record later, through the callback in Submit.
    message.reason = "handed to the gateway";
    report.recordId = m_options.store->Take(message);
  }
  if (m_options.onRouted) m_options.onRouted(report);
  return report.recordId;
}

// A wrapper, so that onInjected also hears of refusals that return early.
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
  // Called after the network's lock is released: Deliver may block for the whole timeout.
  return target->Deliver(ControlDeliverFrame{frame.tpdus});
}

// Records every message, those that cannot be delivered too, then answers the sender and only then
// pumps the receiver's queue. If recording fails, the sender gets a temporary failure and nothing
// is handed on.
void SimNetwork::RouteStored(const Subscriber& from, const tpdu::Submit& submit,
                             const std::shared_ptr<Subscriber>& target, std::optional<std::int64_t> submitDigest,
                             const std::function<void(HRESULT)>& answer, RouteReport* pReport) {
  NewMessage message;
  message.taken = Now();
  message.sender = pReport->from;
  message.destination = pReport->to;
  message.reference = submit.messageReference;
  std::tie(message.part, message.parts) = PartOf(submit.userData);
  message.reportRequested = submit.statusReportRequest;
  message.expires = ExpiryOf(submit.validityPeriod, message.taken, m_options.defaultValiditySeconds);
  std::optional<coding::Bytes> bytes;
  if (target != nullptr) bytes = DeliverOf(from, submit);
  if (target == nullptr) {
    message.state = kStateUndeliverable;
    message.reason = pReport->what == RouteReport::What::kNoSuchNumber ? "no member has this number"
                                                                       : "the address names no member";
  } else if (!bytes) {
    message.state = kStateUndeliverable;
    message.reason = "the network's clock cannot be written as a time stamp";
  } else if (message.expires <= message.taken) {
    message.state = kStateUndeliverable;
    message.reason = "its validity period ended before it was taken";
  } else {
    // Set only for a message that can be delivered; the test of `member` after the answer relies
    // on this.
    message.member = target->number().digits;
    message.deliver = *bytes;
  }
  message.submitDigest = submitDigest;
  pReport->recordId = m_options.store->Take(message);
  if (pReport->recordId == 0) {
    // Not recorded (the store said why): the sender is told the network did
    // not take it and tries again; nothing is handed on.
    pReport->what = RouteReport::What::kNotRecorded;
    answer(RIL_E_NETWKTEMPFAILURE);
    return;
  }
  answer(S_OK);
  if (!message.member) return;
  Pump(target.get());
  const Subscriber::Summary summary = target->Summarize();
  // The receiver may have answered on another thread by now; the message is then no longer
  // outstanding but stored as delivered, so both are asked, in this order.
  if (target->IsOutstanding(pReport->recordId) || m_options.store->StateOf(pReport->recordId) == kStateDelivered) {
    pReport->what = RouteReport::What::kDelivered;
  } else {
    pReport->what = RouteReport::What::kWaiting;
    pReport->why = summary.messageHandles == 0 ? "the member is not registered" : "it waits for its turn";
  }
}

// Hands waiting messages to the subscriber in queue order until one has to wait. The pump lock
// lets one pump run at a time; subscriber and network locks are taken inside it, not the other way
// round. bNow ignores back-offs.
void SimNetwork::Pump(Subscriber* subscriber, bool bNow) {
  MessageStore* store = m_options.store;
  if (store == nullptr) return;
  platform::MutexLock pump(&subscriber->m_pumpMutex);
  const std::int64_t now = Now();
  // The planned wake-up is due; forgetting it lets a new one be set below.
  if (subscriber->m_wakeAt != 0 && subscriber->m_wakeAt <= now) subscriber->m_wakeAt = 0;
  store->Expire(now);
  const std::string& digits = subscriber->number().digits;
  // The store is not told when a message is handed out, so outstanding ones are still in this
  // list. Reading twice the limit leaves room for new ones behind them.
  for (const QueuedMessage& message : store->Queue(digits, kMaxOutstanding * 2)) {
    if (message.nextAttempt > now && !bNow) {
      // In order: nothing overtakes a message that waits for its back-off.
      // One wake-up a subscriber at a time.
      if (subscriber->m_wakeAt == 0 || subscriber->m_wakeAt > message.nextAttempt) {
        subscriber->m_wakeAt = message.nextAttempt;
        const std::string number = digits;
        // With an attempt at 130 and now at 100, the timer runs for 30 seconds. It keeps the
        // number, not the pointer, so a subscriber removed meanwhile is not pumped.
        After(std::chrono::seconds(message.nextAttempt - now), [this, number] { PumpNumber(number); });
      }
      return;
    }
    // Stops at the limit; Answered pumps again as outcomes come in.
    if (subscriber->Summarize().outstanding >= kMaxOutstanding) return;
    switch (subscriber->HandStored(message.id, message.deliver)) {
      case Subscriber::HandOutcome::kHanded: break;
      case Subscriber::HandOutcome::kNotRegistered:
      case Subscriber::HandOutcome::kDetached: return;
      case Subscriber::HandOutcome::kDropped:
        // A dropped message is closed for good, and the loop goes on to the next.
        store->Undeliverable(message.id, "lost by the network (a drop fault)", std::nullopt);
        break;
    }
  }
}

// Makes every message that is in back-off due now, then pumps. The pump lock is released in
// between because Pump takes it itself.
void SimNetwork::MemoryAvailable(Subscriber* subscriber) {
  MessageStore* store = m_options.store;
  if (store == nullptr) return;
  {
    // Under the pump's lock, as Answered records a back-off.
    platform::MutexLock pump(&subscriber->m_pumpMutex);
    const std::int64_t now = Now();
    const std::size_t limit = std::max(m_options.queueLimit, kMaxOutstanding * 2);
    for (const QueuedMessage& message : store->Queue(subscriber->number().digits, limit)) {
      if (message.nextAttempt > now) store->Retry(message.id, now, std::nullopt, false);
    }
  }
  Pump(subscriber, true);
}

void SimNetwork::PumpNumber(const std::string& digits) {
  std::shared_ptr<Subscriber> target;
  {
    platform::MutexLock lock(&m_mutex);
    for (const auto& subscriber : m_subscribers) {
      if (subscriber->number().digits == digits) target = subscriber;
    }
  }
  if (target) Pump(target.get());
}

// Writes each outcome to the store, settles them, then pumps, as there may be room again for the
// next messages.
void SimNetwork::Answered(Subscriber* subscriber, const std::vector<Subscriber::Outcome>& outcomes) {
  MessageStore* store = m_options.store;
  if (store == nullptr) {
    subscriber->Settled(outcomes);
    return;
  }
  // Under the pump's lock: a pump part-way through its list of waiting
  // messages would otherwise hand again one whose outcome lands meanwhile.
  {
    platform::MutexLock pump(&subscriber->m_pumpMutex);
    const std::int64_t now = Now();
    for (const Subscriber::Outcome& outcome : outcomes) {
      using What = Subscriber::Outcome::What;
      switch (outcome.what) {
        case What::kTaken: store->Delivered(outcome.recordId, subscriber->number().Text(), now, outcome.hr); break;
        case What::kRefused: store->Undeliverable(outcome.recordId, outcome.reason, outcome.hr); break;
        case What::kNoAnswer: store->Retry(outcome.recordId, now, std::nullopt, false); break;
        case What::kFull: {
          const int attempts = store->Attempts(outcome.recordId);
          // The delay doubles with each attempt up to 16 times: a retryDelay of 30 s gives 30, 60,
          // 120, 240 and then 480 s for 0 to 4 attempts, and 480 s from there on.
          const auto delay = m_options.retryDelay * (1 << std::min(attempts, 4));
          const std::int64_t seconds =
              std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
          store->Retry(outcome.recordId, now + seconds, outcome.hr, true);
          break;
        }
      }
    }
    // Comes after the store's update. RouteStored asks without the pump lock whether a message is
    // outstanding and then for its state; in the other order it could find neither.
    subscriber->Settled(outcomes);
  }
  Pump(subscriber);
}

// Expires messages even when no subscriber is pumped. It plans itself again each time, and the
// chain ends when After refuses tasks during a stop.
void SimNetwork::Sweep() {
  if (m_options.store == nullptr) return;
  m_options.store->Expire(Now());
  After(std::chrono::seconds(60), [this] { Sweep(); });
}

// Tasks run one after another on the timer thread, so a slow one holds up the rest. The caller
// must not hold m_mutex. Once the network is stopping, the task is dropped without a word.
void SimNetwork::After(std::chrono::milliseconds delay, std::function<void()> task) {
  platform::MutexLock lock(&m_mutex);
  if (m_bStopping) return;
  m_timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  m_timerWake.NotifyAll();
}

std::int64_t SimNetwork::StampFor(const std::string& from, const std::string& to,
                                  const tpdu::UserData& userData) const {
  // Gives equal messages between the same two numbers different seconds, so that their delivers
  // differ: the same text three times in second 100 gets 100, 101 and 102.
  constexpr std::size_t kMaxPairs = 4096;
  constexpr std::int64_t kKeepSeconds = 5;
  std::string content(userData.body.begin(), userData.body.end());
  content += '|';
  if (userData.header) content.append(userData.header->begin(), userData.header->end());
  content += '|';
  // Bodies with the same octets but another length count as different.
  content += std::to_string(userData.bodyLength);
  const std::size_t hash = std::hash<std::string>()(content);
  const std::int64_t now = Now();
  platform::MutexLock lock(&m_stampMutex);
  if (m_givenStamps.size() >= kMaxPairs) m_givenStamps.clear();
  std::vector<GivenStamp>& given = m_givenStamps[{from, to}];
  // At second 100, stamps before 95 are forgotten; those moved into the future stay.
  std::erase_if(given, [&](const GivenStamp& g) { return g.second < now - kKeepSeconds; });
  std::int64_t second = now;
  // Starts over after each step, as an entry already passed may hold the new second. With 101 and
  // 100 given and now at 100, the passes lead to 101, then 102, and the last finds no clash.
  for (bool bTaken = true; bTaken;) {
    bTaken = false;
    for (const GivenStamp& g : given) {
      if (g.second == second && g.content == hash) {
        ++second;
        bTaken = true;
      }
    }
  }
  given.push_back({second, hash});
  return second;
}

std::int64_t SimNetwork::Now() const {
  // Message times follow this clock, while After counts on the steady clock; a clock set in the
  // options does not make timers run sooner.
  if (m_options.clock) return m_options.clock();
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Holds m_mutex except while a task runs. After each wait it starts again from the top, since
// timers may have been added or cleared or the end announced.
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
    // Taken out before it runs, because a task may call After and so change m_timers.
    std::function<void()> task = std::move(first->second);
    m_timers.erase(first);
    // After and other calls made by a task take this lock, so it cannot be held here.
    lock.Unlock();
    task();
    lock.Lock();
  }
}

}  // namespace simnet
