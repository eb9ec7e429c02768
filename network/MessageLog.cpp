// The network's record of messages and events (see MessageLog.h).
#include "network/MessageLog.h"

#include <ctime>

#include "network/Outbox.h"
#include "platform/tpdu.h"

namespace simnet {
namespace {

// The state and reason of a routed message.
void StateOf(RouteReport::What what, LoggedMessage* message) {
  // Cases that return have set a state of their own; those that break leave only a reason and
  // share the undeliverable state set after the switch.
  switch (what) {
    case RouteReport::What::kDelivered: message->state = kMessageDelivered; return;
    case RouteReport::What::kGateway: message->state = kMessageGateway; return;
    case RouteReport::What::kDropped:
      message->state = kMessageDropped;
      message->reason = "lost on purpose by a drop fault";
      return;
    case RouteReport::What::kNoSuchNumber: message->reason = "no member has this number"; break;
    case RouteReport::What::kNotRegistered: message->reason = "the member is not registered"; break;
    case RouteReport::What::kDetached: message->reason = "the member is detached"; break;
    case RouteReport::What::kNotRouted: message->reason = "the address names no member"; break;
    case RouteReport::What::kRefused: message->reason = "the member's queue is full"; break;
    case RouteReport::What::kNotRecorded: message->reason = "the network could not record it"; break;
    // No reason is set here; Routed fills it from the report's why, which this function isn't
    // given.
    case RouteReport::What::kWaiting: message->state = kMessageWaiting; return;
  }
  message->state = kMessageUndeliverable;
}

// Gives `message` the record's `state`; false when readers were told it
// already. A message a drop fault lost keeps that.
bool TakeState(const std::string& state, const std::string& reason, LoggedMessage* message) {
  // An equal state also leaves the old reason in place, even if a new one came with it.
  if (message->state == kMessageDropped || message->state == state) return false;
  message->state = state;
  // A message that waited still carries the reason for waiting, which would be wrong once it got
  // through. For other states an empty reason keeps the old one.
  if (state == kMessageDelivered || state == kMessageGateway) {
    message->reason.clear();
  } else if (!reason.empty()) {
    message->reason = reason;
  }
  return true;
}

}  // namespace

MessageLog::MessageLog(std::function<std::int64_t()> clock) : m_clock(std::move(clock)) {}

std::int64_t MessageLog::Now() const {
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  if (m_clock) return m_clock();
  return static_cast<std::int64_t>(std::time(nullptr));
}

void MessageLog::Routed(const RouteReport& report) {
  LoggedMessage message;
  message.from = report.from;
  message.to = report.to;
  message.kind = "submit";
  message.tpdu = report.tpdu;
  StateOf(report.what, &message);
  if (report.what == RouteReport::What::kWaiting) message.reason = report.why;
  message.recordId = report.recordId;
  Add(std::move(message));
}

void MessageLog::Injected(const NetworkSendFrame& frame, const ControlReplyFrame& reply) {
  for (const coding::Bytes& tpdu : frame.tpdus) {
    LoggedMessage message;
    // A TPDU that does not decode is still logged with its raw bytes, only with an empty sender.
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(tpdu);
    message.from = deliver ? AddressText(deliver->originatingAddress) : "";
    message.to = frame.to;
    message.kind = "deliver";
    message.tpdu = tpdu;
    // The single reply covers the whole frame, so its TPDUs all get the same state. Their recordId
    // stays 0, so RecordChanged can't reach them later.
    message.state = reply.status == 0 ? kMessageDelivered : kMessageUndeliverable;
    if (reply.status != 0) message.reason = reply.text;
    Add(std::move(message));
  }
}

void MessageLog::MemberChanged(const std::string& number, bool bJoined) {
  // The listeners' lock comes first and m_mutex second, here as in RecordChanged and Add; one
  // method taking them the other way round could deadlock with the others.
  platform::MutexLock tell(&m_listenerMutex);
  LoggedEvent event;
  {
    platform::MutexLock lock(&m_mutex);
    event = AddEvent(
        LoggedEvent{0, bJoined ? LoggedEvent::What::kMemberJoined : LoggedEvent::What::kMemberLeft, 0, number});
  }
  // m_mutex is released by now, so a listener can call the reading methods, which take it.
  Tell(event);
}

void MessageLog::RecordChanged(std::int64_t recordId, const std::string& state, const std::string& reason) {
  platform::MutexLock tell(&m_listenerMutex);
  LoggedEvent event;
  {
    platform::MutexLock lock(&m_mutex);
    auto logged = m_byRecord.find(recordId);
    if (logged == m_byRecord.end()) {
      // A waiting state needs no keeping, since the report that logs the record brings its own
      // state.
      if (state == kMessageWaiting) return;
      // A later change replaces an earlier one. The map is sorted by record id, so beyond the
      // limit the lowest ids go first, whatever order they came in. Records whose message has
      // already fallen off the log end up here too.
      m_early[recordId] = {state, reason};
      while (m_early.size() > kMaxEarlyChanges) m_early.erase(m_early.begin());
      return;
    }
    // m_byRecord holds only kept messages, whose ids are consecutive.
    LoggedMessage& message = m_messages[static_cast<std::size_t>(logged->second - m_messages.front().id)];
    if (!TakeState(state, reason, &message)) return;
    event = AddEvent(LoggedEvent{0, LoggedEvent::What::kMessage, message.id, ""});
  }
  Tell(event);
}

void MessageLog::Tell(const LoggedEvent& event) {
  for (const auto& [token, listener] : m_listeners) listener(event);
}

void MessageLog::Add(LoggedMessage message) {
  // The listeners' lock is held from the numbering to the telling, so that
  // every listener sees the events in the order of their ids.
  platform::MutexLock tell(&m_listenerMutex);
  LoggedEvent event;
  {
    platform::MutexLock lock(&m_mutex);
    // Numbering and appending happen under one hold of m_mutex, and messages leave only at the
    // front. That keeps the ids consecutive, and the index arithmetic in RecordChanged,
    // MessagesAfter and Message depends on it.
    message.id = m_nextMessageId++;
    message.time = Now();
    // The event carries only the message id, so it can be made before the early state is merged: a
    // reader can't see either until m_mutex is released, and then finds the message in its final
    // state.
    event = AddEvent(LoggedEvent{0, LoggedEvent::What::kMessage, message.id, ""});
    if (message.recordId != 0) {
      auto early = m_early.find(message.recordId);
      if (early != m_early.end()) {
        TakeState(early->second.first, early->second.second, &message);
        m_early.erase(early);
      }
      m_byRecord[message.recordId] = message.id;
    }
    m_messages.push_back(std::move(message));
    while (m_messages.size() > kMaxMessages) {
      // The map entry must go with its message; left behind, it would make RecordChanged compute
      // an index before the front of the deque.
      if (m_messages.front().recordId != 0) m_byRecord.erase(m_messages.front().recordId);
      m_messages.pop_front();
    }
  }
  Tell(event);
}

LoggedEvent MessageLog::AddEvent(LoggedEvent event) {
  // The numbered copy is returned so that the caller can tell listeners after giving up m_mutex.
  event.id = m_nextEventId++;
  m_events.push_back(event);
  while (m_events.size() > kMaxEvents) m_events.pop_front();
  return event;
}

std::vector<LoggedMessage> MessageLog::MessagesAfter(std::int64_t after, std::size_t limit) const {
  platform::MutexLock lock(&m_mutex);
  std::vector<LoggedMessage> out;
  if (m_messages.empty()) return out;
  // Ids are consecutive, so the first one after `after` is found by count.
  const std::int64_t first = m_messages.front().id;
  // With first = 5, after = 7 gives index 3, which is id 8; after = 4 gives 0. An `after` at or
  // past the newest id gives an index beyond the end, and the loop adds nothing.
  std::size_t at = after < first ? 0 : static_cast<std::size_t>(after - first + 1);
  for (; at < m_messages.size() && out.size() < limit; ++at) out.push_back(m_messages[at]);
  return out;
}

std::optional<LoggedMessage> MessageLog::Message(std::int64_t id) const {
  platform::MutexLock lock(&m_mutex);
  if (m_messages.empty() || id < m_messages.front().id || id > m_messages.back().id) return std::nullopt;
  return m_messages[static_cast<std::size_t>(id - m_messages.front().id)];
}

std::vector<LoggedEvent> MessageLog::EventsAfter(std::int64_t after, std::size_t limit, bool* pGap) const {
  platform::MutexLock lock(&m_mutex);
  std::vector<LoggedEvent> out;
  *pGap = false;
  if (m_events.empty()) return out;
  const std::int64_t first = m_events.front().id;
  // With first = 101, after = 100 misses nothing, while after = 99 has lost event 100 and sets the
  // gap.
  if (after + 1 < first) *pGap = true;
  std::size_t at = after < first ? 0 : static_cast<std::size_t>(after - first + 1);
  for (; at < m_events.size() && out.size() < limit; ++at) out.push_back(m_events[at]);
  return out;
}

std::int64_t MessageLog::LastEventId() const {
  platform::MutexLock lock(&m_mutex);
  return m_nextEventId - 1;
}

std::uint64_t MessageLog::Subscribe(Listener listener) {
  platform::MutexLock lock(&m_listenerMutex);
  const std::uint64_t token = m_nextToken++;
  m_listeners.emplace(token, std::move(listener));
  return token;
}

void MessageLog::Unsubscribe(std::uint64_t token) {
  // Tell runs under this lock, so getting it means that a call in progress has ended.
  platform::MutexLock lock(&m_listenerMutex);
  m_listeners.erase(token);
}

}  // namespace simnet
