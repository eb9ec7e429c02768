// The network's messages on disk: NETDIR/network.db, an SQLite database that
// holds a record of every message the network takes and, with it, the
// SMS-DELIVER still to hand to a member that was not reachable (store and
// forward). A restarted network finds its waiting messages and its records
// where it left them.
//
// One row a TPDU (one part of a concatenated message), in the table
// `messages`:
//   id             the record's number, in the order the network took them
//   taken          seconds since 1970 (UTC) when the network took it
//   sender         the sender's number ("+15555550101")
//   destination    the destination as it was addressed
//   member         the digits of the member it is for; NULL when none has it
//   reference      TP-MR as the network gave it (0..255)
//   part, parts    its place in a concatenated message (1 of 1 when alone)
//   report         1 when the SMS-SUBMIT asked for a status report (TP-SRR)
//   expires        seconds since 1970 when its validity period ends
//   state          "waiting", "delivered", "undeliverable" or "gateway"
//   deliver        the SMS-DELIVER to hand over (while it waits)
//   attempts       deliveries tried that did not take
//   next_attempt   not handed again before this (seconds since 1970)
//   delivered_at   when a device took it; device: the number of that device
//   answer         the device's last answer (an HRESULT), NULL before one
//   reason         why it is undeliverable, or what the gateway said
//   status         the outcome a status report would give ("TP-ST 0x00 ...")
//   version        grows with every change, for readers that follow
// and, in the table `submits`, what tells a sender's submit made again from
// a new one (TP-RD, reject duplicates): one row a message taken from an
// SMS-SUBMIT that asked for it, written in the same transaction as the
// message, so that a network killed after it took a message and before the
// sender heard so still knows it when the sender submits it again:
//   record         the message's id
//   sender         the sender's number
//   digest         a digest of the SMS-SUBMIT as the sender sent it (its
//                  TP-MR, TP-DA and user data among it)
//   taken          when it was taken (seconds since 1970)
// The schema's version is PRAGMA user_version (kSchemaVersion); a database
// of another version is refused, never rewritten.
//
// Contract:
// - Thread-safe: one connection guarded by one lock; every call is one
//   statement or one transaction. SQL takes values only as bound
//   parameters.
// - WAL journal, a busy timeout, and synchronous=NORMAL: a crash of the
//   process loses nothing that was committed.
// - What it keeps is bounded: finished records beyond kMaxFinishedRecords
//   are removed oldest first; the queue per member is bounded by its user.
// - A failure of the database is reported as one line on standard error and
//   the call's failure value; the network goes on.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/thread_annotations.h"
#include "platform/tpdu.h"

namespace simnet {

inline constexpr const char* kDatabaseFileName = "network.db";
inline constexpr int kSchemaVersion = 1;
// Finished records (delivered, undeliverable, handed to the gateway) kept.
inline constexpr std::int64_t kMaxFinishedRecords = 100000;
// A message's validity when its SMS-SUBMIT gives none: three days.
inline constexpr std::int64_t kDefaultValiditySeconds = 3 * 24 * 3600;

// The states of a record, as the database spells them.
inline constexpr const char* kStateWaiting = "waiting";
inline constexpr const char* kStateDelivered = "delivered";
inline constexpr const char* kStateUndeliverable = "undeliverable";
inline constexpr const char* kStateGateway = "gateway";

// When a message taken at `taken` expires: its TP-VP (relative, absolute or
// enhanced) or, without one (or an enhanced one that gives none),
// `defaultSeconds` after `taken`.
std::int64_t ExpiryOf(const tpdu::ValidityPeriod& validity, std::int64_t taken, std::int64_t defaultSeconds);

// Where a concatenated message's part is: (part, parts), (1, 1) when alone.
std::pair<int, int> PartOf(const tpdu::UserData& userData);

// The outcome a status report would give for a record in `state`
// ("TP-ST 0x00 received by the recipient").
std::string StatusReportText(const std::string& state, bool bExpired);

// A message the network took.
struct NewMessage {
  std::int64_t taken = 0;
  std::string sender;
  std::string destination;
  std::optional<std::string> member;  // digits
  int reference = 0;
  int part = 1;
  int parts = 1;
  bool reportRequested = false;
  std::int64_t expires = 0;
  std::string state = kStateWaiting;
  coding::Bytes deliver;  // empty unless waiting
  std::string reason;
  // The SubmitDigest of an SMS-SUBMIT with TP-RD set, kept with the record.
  std::optional<std::int64_t> submitDigest;
};

// What tells one SMS-SUBMIT from another: a digest of its bytes as the
// sender sent them.
std::int64_t SubmitDigest(coding::ByteView submit);

// How long a submit made again is recognised (seconds after it was taken).
inline constexpr std::int64_t kDuplicateWindowSeconds = 600;

// A record as readers see it.
struct MessageRecord {
  std::int64_t id = 0;
  std::int64_t taken = 0;
  std::string sender;
  std::string destination;
  std::string member;  // digits, empty when none
  int reference = 0;
  int part = 1;
  int parts = 1;
  bool reportRequested = false;
  std::int64_t expires = 0;
  std::string state;
  int attempts = 0;
  std::int64_t nextAttempt = 0;
  std::optional<std::int64_t> deliveredAt;
  std::string device;
  std::optional<std::int32_t> answer;
  std::string reason;
  std::string status;  // the status report's outcome, when one was asked for
  std::int64_t version = 0;
};

// A waiting message, for delivery.
struct QueuedMessage {
  std::int64_t id = 0;
  coding::Bytes deliver;
  std::int64_t nextAttempt = 0;
  int attempts = 0;
};

class MessageStore {
 public:
  // Opens (creating when `bWrite`) the database at `path`, never through a
  // link. Null with one line in *pProblem that says what to do.
  static std::unique_ptr<MessageStore> Open(const std::string& path, bool bWrite, std::string* pProblem);
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Records a message (and its submitDigest, in the same transaction); its
  // id, or 0 when it could not be written.
  std::int64_t Take(const NewMessage& message) OSTRID_EXCLUDES(m_mutex);

  // A message taken at `since` or later from `sender` whose SMS-SUBMIT had
  // this digest: its record's id and reference; std::nullopt when none is
  // kept.
  struct Submitted {
    std::int64_t id = 0;
    int reference = 0;
  };
  std::optional<Submitted> FindSubmit(const std::string& sender, std::int64_t digest, std::int64_t since)
      OSTRID_EXCLUDES(m_mutex);

  // How many messages wait for the member with these digits.
  std::size_t WaitingFor(const std::string& member) OSTRID_EXCLUDES(m_mutex);
  // Every member's waiting count, by digits.
  std::map<std::string, std::size_t> QueueSizes() OSTRID_EXCLUDES(m_mutex);

  // The first `limit` messages waiting for the member, oldest first.
  std::vector<QueuedMessage> Queue(const std::string& member, std::size_t limit) OSTRID_EXCLUDES(m_mutex);

  // A device (`device`, a number) took the message at `when` with `answer`.
  void Delivered(std::int64_t id, const std::string& device, std::int64_t when, std::int32_t answer)
      OSTRID_EXCLUDES(m_mutex);
  // A delivery did not take: the message waits until `nextAttempt`;
  // `answer`, when given, is the device's refusal.
  void Retry(std::int64_t id, std::int64_t nextAttempt, std::optional<std::int32_t> answer, bool bCountAttempt)
      OSTRID_EXCLUDES(m_mutex);
  // The message will not be delivered, for `reason`.
  void Undeliverable(std::int64_t id, const std::string& reason, std::optional<std::int32_t> answer)
      OSTRID_EXCLUDES(m_mutex);
  // The message went to the network's gateway, which said `what` (its
  // result, for the record).
  void HandedToGateway(std::int64_t id, const std::string& what) OSTRID_EXCLUDES(m_mutex);
  // The gateway's result for a message handed to it: it stays "gateway"
  // when it took it (`word` the reference it gave), and becomes
  // undeliverable when it refused (`word` the radio's error word).
  void GatewayAnswered(std::int64_t id, bool bTaken, std::uint32_t word) OSTRID_EXCLUDES(m_mutex);

  // The deliveries of the message tried so far that did not take.
  int Attempts(std::int64_t id) OSTRID_EXCLUDES(m_mutex);
  // The record's state; empty when there is none.
  std::string StateOf(std::int64_t id) OSTRID_EXCLUDES(m_mutex);

  // Makes every waiting message whose validity ended by `now` undeliverable;
  // how many.
  int Expire(std::int64_t now) OSTRID_EXCLUDES(m_mutex);

  // Records changed after `version`, in the order of their change, at most
  // `limit`.
  std::vector<MessageRecord> ChangedAfter(std::int64_t version, std::size_t limit) OSTRID_EXCLUDES(m_mutex);

 private:
  explicit MessageStore(sqlite3* db);
  bool Exec(const char* sql) OSTRID_REQUIRES(m_mutex);
  void Report(const char* what) OSTRID_REQUIRES(m_mutex);
  // Sets the state (and the status report's text) of one record.
  void Finish(std::int64_t id, const char* state, const std::string& reason, std::optional<std::int32_t> answer,
              bool bExpired) OSTRID_REQUIRES(m_mutex);
  void Prune() OSTRID_REQUIRES(m_mutex);
  // Take's INSERT of the message alone; its id, or 0.
  std::int64_t Insert(const NewMessage& message) OSTRID_REQUIRES(m_mutex);

  platform::Mutex m_mutex;
  sqlite3* const m_db OSTRID_PT_GUARDED_BY(m_mutex);
  std::int64_t m_version OSTRID_GUARDED_BY(m_mutex) = 0;
  std::int64_t m_takenSincePrune OSTRID_GUARDED_BY(m_mutex) = 0;
};

}  // namespace simnet
