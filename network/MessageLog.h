// What the network did, for readers that follow it live (the console): a
// record of each message the network took or was handed from outside, with
// its state, and a numbered list of events (a message's new state, a member
// joining or leaving) that a reader who missed some can read again from the
// number it saw last.
//
// Contract:
// - Thread-safe: the network's threads add, any thread reads. Listeners are
//   called on the adding thread with no lock of the log held but the
//   listeners' own, so a listener must not block and must not call back
//   into the log's Subscribe or Unsubscribe.
// - Bounded: the newest kMaxMessages records and kMaxEvents events are kept;
//   ids only grow, so a reader asking for what fell off is told so.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/SimNetwork.h"
#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/thread_annotations.h"

namespace simnet {

// A message's states as readers see them.
inline constexpr const char* kMessageDelivered = "delivered";
inline constexpr const char* kMessageUndeliverable = "undeliverable";
inline constexpr const char* kMessageGateway = "gateway";
inline constexpr const char* kMessageDropped = "dropped";
// Kept by the network for a member it could not reach yet (NETDIR/network.db
// follows it from there).
inline constexpr const char* kMessageWaiting = "waiting";

struct LoggedMessage {
  std::int64_t id = 0;    // from 1, in the order the network took them
  std::int64_t time = 0;  // seconds since 1970 (UTC)
  std::string from;       // the sender as the network knows it
  std::string to;         // the destination as addressed
  std::string state;      // one of the k* states above
  std::string reason;     // why it is undeliverable or dropped; empty else
  // "submit": an SMS-SUBMIT a member sent; "deliver": an SMS-DELIVER handed
  // in from outside (network send, the console, a gateway).
  std::string kind;
  coding::Bytes tpdu;  // as the network took it
  // Its record in NETDIR/network.db (network/MessageStore.h); 0 without one.
  std::int64_t recordId = 0;
};

struct LoggedEvent {
  enum class What { kMessage, kMemberJoined, kMemberLeft };
  std::int64_t id = 0;  // from 1
  What what = What::kMessage;
  std::int64_t messageId = 0;  // kMessage
  std::string member;          // kMemberJoined, kMemberLeft: the number
};

class MessageLog {
 public:
  static constexpr std::size_t kMaxMessages = 10000;
  static constexpr std::size_t kMaxEvents = 20000;
  // Finished states of records not logged yet that are kept.
  static constexpr std::size_t kMaxEarlyChanges = 512;

  // `clock`: seconds since 1970; empty: the system clock.
  explicit MessageLog(std::function<std::int64_t()> clock = {});
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // A routed message (SimNetwork::Options::onRouted).
  void Routed(const RouteReport& report) OSTRID_EXCLUDES(m_mutex, m_listenerMutex);
  // Messages from outside (SimNetwork::Options::onInjected): one record per
  // TPDU, delivered when the reply's status is 0, else undeliverable with
  // its text.
  void Injected(const NetworkSendFrame& frame, const ControlReplyFrame& reply)
      OSTRID_EXCLUDES(m_mutex, m_listenerMutex);
  // The network's record `recordId` is now in `state` (a MessageStore
  // state) for `reason`: the message logged with it takes that state and
  // readers get an event, when it differs from what they were told. A
  // finished state of a record not logged yet is kept (a few hundred at
  // most) for the report that logs it, which may come after its change.
  void RecordChanged(std::int64_t recordId, const std::string& state, const std::string& reason)
      OSTRID_EXCLUDES(m_mutex, m_listenerMutex);
  // A member joined or left.
  void MemberChanged(const std::string& number, bool bJoined) OSTRID_EXCLUDES(m_mutex, m_listenerMutex);

  // The records after `after`, oldest first, at most `limit`.
  std::vector<LoggedMessage> MessagesAfter(std::int64_t after, std::size_t limit) const OSTRID_EXCLUDES(m_mutex);
  std::optional<LoggedMessage> Message(std::int64_t id) const OSTRID_EXCLUDES(m_mutex);

  // The events after `after`, oldest first, at most `limit`. *pGap is set
  // when some after `after` are no longer kept (the reader should read the
  // lists again).
  std::vector<LoggedEvent> EventsAfter(std::int64_t after, std::size_t limit, bool* pGap) const
      OSTRID_EXCLUDES(m_mutex);
  // The last event's id; 0 before any.
  std::int64_t LastEventId() const OSTRID_EXCLUDES(m_mutex);

  using Listener = std::function<void(const LoggedEvent&)>;
  // Calls `listener` with each event from now on until Unsubscribe; the
  // token for Unsubscribe.
  std::uint64_t Subscribe(Listener listener) OSTRID_EXCLUDES(m_listenerMutex);
  // After it returns the listener is not running and is not called again.
  void Unsubscribe(std::uint64_t token) OSTRID_EXCLUDES(m_listenerMutex);

 private:
  // Adds a record and its event; tells the listeners.
  void Add(LoggedMessage message) OSTRID_EXCLUDES(m_mutex, m_listenerMutex);
  // Tells the listeners of `event` (REQUIRES: its id was given under the
  // listeners' lock, which the caller holds).
  void Tell(const LoggedEvent& event) OSTRID_REQUIRES(m_listenerMutex);
  LoggedEvent AddEvent(LoggedEvent event) OSTRID_REQUIRES(m_mutex);
  std::int64_t Now() const;

  const std::function<std::int64_t()> m_clock;
  mutable platform::Mutex m_mutex;
  std::deque<LoggedMessage> m_messages OSTRID_GUARDED_BY(m_mutex);
  std::deque<LoggedEvent> m_events OSTRID_GUARDED_BY(m_mutex);
  std::int64_t m_nextMessageId OSTRID_GUARDED_BY(m_mutex) = 1;
  std::int64_t m_nextEventId OSTRID_GUARDED_BY(m_mutex) = 1;
  // Record id -> the id of the message logged with it, for the kept ones.
  std::map<std::int64_t, std::int64_t> m_byRecord OSTRID_GUARDED_BY(m_mutex);
  // Record id -> (state, reason): finished before its message was logged.
  std::map<std::int64_t, std::pair<std::string, std::string>> m_early OSTRID_GUARDED_BY(m_mutex);

  platform::Mutex m_listenerMutex;  // taken before m_mutex is let go of, never while waiting
  std::map<std::uint64_t, Listener> m_listeners OSTRID_GUARDED_BY(m_listenerMutex);
  std::uint64_t m_nextToken OSTRID_GUARDED_BY(m_listenerMutex) = 1;
};

}  // namespace simnet
