// The network's messages on disk (see MessageStore.h).
#include "network/MessageStore.h"

#include <cstdio>
#include <utility>

namespace simnet {
namespace {

// How long SQLite keeps trying when another connection holds the database lock before a statement
// fails as busy. The store's mutex is held meanwhile, so other callers of the store wait too.
constexpr int kBusyTimeoutMilliseconds = 5000;

// Run at each opening for writing, so each statement must do nothing when its table or index
// exists. AUTOINCREMENT keeps the id of a pruned record from being given again, so an id held
// elsewhere can't come to mean another message. `version` is the change counter that ChangedAfter
// reads by, and `deliver` becomes NULL once a waiting message is finished.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " taken INTEGER NOT NULL,"
    " sender TEXT NOT NULL,"
    " destination TEXT NOT NULL,"
    " member TEXT,"
    " reference INTEGER NOT NULL,"
    " part INTEGER NOT NULL,"
    " parts INTEGER NOT NULL,"
    " report INTEGER NOT NULL,"
    " expires INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " deliver BLOB,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_attempt INTEGER NOT NULL DEFAULT 0,"
    " delivered_at INTEGER,"
    " device TEXT,"
    " answer INTEGER,"
    " reason TEXT NOT NULL DEFAULT '',"
    " status TEXT NOT NULL DEFAULT '',"
    " version INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_queue ON messages(member, state, id);"
    "CREATE INDEX IF NOT EXISTS messages_version ON messages(version);"
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages(state, expires);"
    "CREATE TABLE IF NOT EXISTS submits ("
    " record INTEGER PRIMARY KEY,"
    " sender TEXT NOT NULL,"
    " digest INTEGER NOT NULL,"
    " taken INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS submits_digest ON submits(sender, digest);";

// ReadRecord reads these by position, so a column added or moved here must change there too. The
// deliver blob is left out; only Queue reads it.
const char kColumns[] =
    "id, taken, sender, destination, member, reference, part, parts, report, expires, state, attempts,"
    " next_attempt, delivered_at, device, answer, reason, status, version";

// One prepared statement, finalized at the end of its scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare leaves a null statement. Binding to it only returns an error, and Step
    // turns it into SQLITE_ERROR, so callers need to check only the result of Step.
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return m_stmt != nullptr; }
  Statement& Int(int index, std::int64_t value) {
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
  }
  Statement& Text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers rely on it by binding
    // temporaries, such as the result of StatusReportText, that are gone before Step.
    sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int index, const coding::Bytes& value) {
    sqlite3_bind_blob(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Null(int index) {
    sqlite3_bind_null(m_stmt, index);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
  std::int64_t ColumnInt(int i) const { return sqlite3_column_int64(m_stmt, i); }
  bool ColumnNull(int i) const { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }
  std::string ColumnText(int i) const {
    // The text is fetched before its length, because the fetch may convert the value and the byte
    // count must be that of the converted text. NULL and an empty string both read as empty.
    const unsigned char* text = sqlite3_column_text(m_stmt, i);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i)))
                : std::string();
  }
  coding::Bytes ColumnBlob(int i) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, i));
    return data ? coding::Bytes(data, data + sqlite3_column_bytes(m_stmt, i)) : coding::Bytes();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// The semi-octet pair of an enhanced validity period as a number (hours,
// minutes or seconds written with the low digit first).
int SwappedBcd(std::uint8_t octet) { return (octet & 0x0F) * 10 + (octet >> 4); }

// The seconds a relative TP-VP octet gives.
std::int64_t RelativeSeconds(std::uint8_t value) {
  // The octet's steps grow with its value: 0 is 5 minutes and 143 is 12 hours; 144 is 12.5 hours
  // and 167 is 24 hours; 168 is 2 days and 196 is 30 days; 197 is 5 weeks and 255 is 63 weeks.
  if (value <= 143) return (value + 1) * 5 * 60;
  if (value <= 167) return 12 * 3600 + (value - 143) * 30 * 60;
  if (value <= 196) return (value - 166) * 24 * 3600;
  return static_cast<std::int64_t>(value - 192) * 7 * 24 * 3600;
}

MessageRecord ReadRecord(const Statement& s) {
  // The indexes are positions in kColumns, so the statement must have selected exactly those
  // columns in that order.
  MessageRecord r;
  r.id = s.ColumnInt(0);
  r.taken = s.ColumnInt(1);
  r.sender = s.ColumnText(2);
  r.destination = s.ColumnText(3);
  r.member = s.ColumnText(4);
  r.reference = static_cast<int>(s.ColumnInt(5));
  r.part = static_cast<int>(s.ColumnInt(6));
  r.parts = static_cast<int>(s.ColumnInt(7));
  r.reportRequested = s.ColumnInt(8) != 0;
  r.expires = s.ColumnInt(9);
  r.state = s.ColumnText(10);
  r.attempts = static_cast<int>(s.ColumnInt(11));
  r.nextAttempt = s.ColumnInt(12);
  // ColumnInt gives 0 for NULL, which would look like a real time, or below like a real answer, so
  // the field is set only when the column has a value.
  if (!s.ColumnNull(13)) r.deliveredAt = s.ColumnInt(13);
  r.device = s.ColumnText(14);
  if (!s.ColumnNull(15)) r.answer = static_cast<std::int32_t>(s.ColumnInt(15));
  r.reason = s.ColumnText(16);
  r.status = s.ColumnText(17);
  r.version = s.ColumnInt(18);
  return r;
}

}  // namespace

std::int64_t ExpiryOf(const tpdu::ValidityPeriod& validity, std::int64_t taken, std::int64_t defaultSeconds) {
  // Formats that give no usable period leave the switch and get the default. An absolute time is
  // used as it stands, without regard to `taken`, so it may already be past; Expire then ends the
  // message if it is still waiting.
  switch (validity.format) {
    case tpdu::ValidityPeriodFormat::kNone: break;
    case tpdu::ValidityPeriodFormat::kRelative: return taken + RelativeSeconds(validity.relative);
    case tpdu::ValidityPeriodFormat::kAbsolute: return tpdu::ToUnixSeconds(validity.absolute);
    case tpdu::ValidityPeriodFormat::kEnhanced: {
      // The functionality indicator's low three bits say what follows.
      const std::array<std::uint8_t, 7>& v = validity.enhanced;
      switch (v[0] & 0x07) {
        case 1: return taken + RelativeSeconds(v[1]);
        // The octet is a plain count of seconds, 0 to 255.
        case 2: return taken + v[1];
        // Hours, minutes and seconds, each with its digits swapped: 0x10 0x03 0x00 reads as 1
        // hour, 30 minutes, 0 seconds, so 5400 seconds are added.
        case 3: return taken + SwappedBcd(v[1]) * 3600 + SwappedBcd(v[2]) * 60 + SwappedBcd(v[3]);
        default: break;  // none, or a reserved format
      }
      break;
    }
  }
  return taken + defaultSeconds;
}

std::pair<int, int> PartOf(const tpdu::UserData& userData) {
  // The result is (this part, number of parts); a message without a header is part 1 of 1.
  if (!userData.header) return {1, 1};
  const coding::Bytes& h = *userData.header;
  // The header is a run of elements, each an id octet, a length octet and that many data octets.
  // The loop condition makes sure that both leading octets can be read.
  for (std::size_t i = 0; i + 2 <= h.size();) {
    const std::uint8_t id = h[i];
    const std::size_t size = h[i + 1];
    // An element that claims more octets than are left ends the walk, so nothing is read past the
    // header and the message counts as a single part.
    if (i + 2 + size > h.size()) break;
    const std::uint8_t* data = h.data() + i + 2;
    // Concatenation with a one-octet reference: the data is reference, total, part. The octets 00
    // 03 2A 03 02 give {2, 3}. A total of 0 is passed over as no concatenation at all.
    if (id == 0x00 && size == 3 && data[1] != 0) return {data[2], data[1]};
    // The same with a two-octet reference, which moves total and part one octet further on.
    if (id == 0x08 && size == 4 && data[2] != 0) return {data[3], data[2]};
    i += 2 + size;
  }
  return {1, 1};
}

std::string StatusReportText(const std::string& state, bool bExpired) {
  // The state decides first; bExpired matters only for a message that is not delivered, waiting or
  // at a gateway.
  if (state == kStateDelivered) return "TP-ST 0x00 received by the recipient";
  if (state == kStateWaiting) return "TP-ST 0x22 no response from the recipient, still trying";
  if (state == kStateGateway) return "TP-ST 0x01 forwarded, delivery not confirmed";
  if (bExpired) return "TP-ST 0x46 validity period expired";
  return "TP-ST 0x43 not obtainable";
}

std::unique_ptr<MessageStore> MessageStore::Open(const std::string& path, bool bWrite, std::string* pProblem) {
  sqlite3* db = nullptr;
  // NOFOLLOW refuses a path that is a symbolic link. NOMUTEX turns off SQLite's own locking of the
  // connection, so uses of it from several threads must be serialized by m_mutex.
  const int flags = (bWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *pProblem = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory") +
                (bWrite ? " (check the folder's permissions)" : " (has the network ever run there?)");
    // SQLite usually hands back a handle even when opening fails. It holds the error text, so it
    // is closed only after the message is built.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
  // The store owns the handle from here on, so the early returns below close it through the
  // destructor.
  std::unique_ptr<MessageStore> store(new MessageStore(db));
  // Declared after `store`, so on an early return the lock is released before the store and its
  // mutex are destroyed.
  platform::MutexLock lock(&store->m_mutex);
  int version = -1;
  {
    Statement s(db, "PRAGMA user_version");
    if (s.Step() == SQLITE_ROW) version = static_cast<int>(s.ColumnInt(0));
  }
  if (version < 0) {
    *pProblem = path + " is no database the network can read (move it away to start afresh)";
    return nullptr;
  }
  if (bWrite) {
    // Version 0 means not set up yet, so the schema is created below; another version is refused
    // rather than changed.
    if (version != 0 && version != kSchemaVersion) {
      *pProblem = path + " has schema version " + std::to_string(version) + ", not " + std::to_string(kSchemaVersion) +
                  " (use the ostrid that wrote it, or move it away)";
      return nullptr;
    }
    // WAL lets other connections read while this one writes. The version is written last: if a
    // step before it fails on a new file, the file stays at 0 and the next opening runs the whole
    // setup again.
    if (!store->Exec("PRAGMA journal_mode=WAL") || !store->Exec("PRAGMA synchronous=NORMAL") || !store->Exec(kSchema) ||
        !store->Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str())) {
      *pProblem = "cannot set up " + path + ": " + sqlite3_errmsg(db) + " (move it away to start afresh)";
      return nullptr;
    }
  } else if (version != kSchemaVersion) {
    *pProblem = path + " has schema version " + std::to_string(version) + ", not " + std::to_string(kSchemaVersion) +
                " (use the ostrid that wrote it)";
    // A reader turns away version 0 as well, since it can't create the tables it would query.
    return nullptr;
  }
  // The change counter goes on from the highest stored version, so readers that remember a version
  // from before a restart still get later changes. MAX over an empty table is NULL, hence the
  // COALESCE.
  Statement s(db, "SELECT COALESCE(MAX(version), 0) FROM messages");
  if (s.Step() == SQLITE_ROW) store->m_version = s.ColumnInt(0);
  return store;
}

MessageStore::MessageStore(sqlite3* db) : m_db(db) {}

// sqlite3_close refuses while a statement is open; the Statement objects live only within a
// method's scope, so none is left by now.
MessageStore::~MessageStore() { sqlite3_close(m_db); }

bool MessageStore::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void MessageStore::Report(const char* what) {
  std::fprintf(stderr, "network: cannot %s in %s: %s\n", what, kDatabaseFileName, sqlite3_errmsg(m_db));
}

std::int64_t SubmitDigest(coding::ByteView submit) {
  // FNV-1a, 64 bits.
  std::uint64_t hash = 14695981039346656037ull;
  // The digests are stored in the submits table and compared after a restart, so a change to this
  // calculation would stop old rows from matching. The cast to signed fits SQLite's integers, and
  // only equality is ever asked of the result.
  for (std::uint8_t byte : submit) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(hash);
}

std::int64_t MessageStore::Take(const NewMessage& m) {
  platform::MutexLock lock(&m_mutex);
  // Without a digest there is a single INSERT, which is atomic by itself and needs no transaction.
  if (!m.submitDigest) return Insert(m);
  // The message and what tells its submit made again, or neither.
  if (!Exec("BEGIN IMMEDIATE")) {
    Report("record a message");
    return 0;
  }
  const std::int64_t id = Insert(m);
  // On 0, Insert has already reported the failure, and only the rollback is left to do.
  if (id != 0) {
    Statement s(m_db, "INSERT INTO submits (record, sender, digest, taken) VALUES (?1, ?2, ?3, ?4)");
    s.Int(1, id).Text(2, m.sender).Int(3, *m.submitDigest).Int(4, m.taken);
    if (s.Step() == SQLITE_DONE && Exec("COMMIT")) return id;
    Report("record a message");
  }
  // Also reached when COMMIT fails. m_version may stay one ahead after the rollback; the unused
  // version is only a gap, and readers ask for versions greater than theirs.
  Exec("ROLLBACK");
  return 0;
}

std::optional<MessageStore::Submitted> MessageStore::FindSubmit(const std::string& sender, std::int64_t digest,
                                                                std::int64_t since) {
  platform::MutexLock lock(&m_mutex);
  // The join finds only submits whose message still exists. When the same submit was taken more
  // than once, the highest record id, the newest, wins; one taken exactly at `since` still counts.
  Statement s(m_db,
              "SELECT messages.id, messages.reference FROM submits JOIN messages ON messages.id = submits.record"
              " WHERE submits.sender = ?1 AND submits.digest = ?2 AND submits.taken >= ?3"
              " ORDER BY submits.record DESC LIMIT 1");
  s.Text(1, sender).Int(2, digest).Int(3, since);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return Submitted{s.ColumnInt(0), static_cast<int>(s.ColumnInt(1))};
}

std::int64_t MessageStore::Insert(const NewMessage& m) {
  // Runs under the caller's hold of m_mutex, and inside Take's transaction when there is a digest.
  // The row gets m_version + 1, but the counter itself moves only after the insert succeeds.
  Statement s(m_db,
              "INSERT INTO messages (taken, sender, destination, member, reference, part, parts, report, expires,"
              " state, deliver, reason, status, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
              " ?13, ?14)");
  s.Int(1, m.taken).Text(2, m.sender).Text(3, m.destination);
  if (m.member) {
    s.Text(4, *m.member);
  } else {
    s.Null(4);
  }
  s.Int(5, m.reference).Int(6, m.part).Int(7, m.parts).Int(8, m.reportRequested ? 1 : 0).Int(9, m.expires);
  s.Text(10, m.state);
  if (m.deliver.empty()) {
    s.Null(11);
  } else {
    s.Blob(11, m.deliver);
  }
  s.Text(12, m.reason).Text(13, m.reportRequested ? StatusReportText(m.state, false) : "").Int(14, m_version + 1);
  if (s.Step() != SQLITE_DONE) {
    Report("record a message");
    return 0;
  }
  ++m_version;
  if (++m_takenSincePrune >= 1000) Prune();
  // Prune may have run just before, but only an INSERT changes the last row id, so this is still
  // the new message's.
  return sqlite3_last_insert_rowid(m_db);
}

void MessageStore::Prune() {
  // Reset first, so that a failing prune is tried again after another 1000 messages and not at
  // each one.
  m_takenSincePrune = 0;
  // The subquery finds the newest finished record beyond the number to keep, and it goes with the
  // finished ones before it. If 3 were kept of 2, 5, 7, 8 and 9, the offset would land on 5, and 5
  // and 2 would go. With too few records it gives NULL, the comparison is not true and nothing is
  // deleted. Waiting messages are neither counted nor removed.
  Statement s(m_db,
              "DELETE FROM messages WHERE state <> ?1 AND id <= (SELECT id FROM messages WHERE state <> ?1"
              " ORDER BY id DESC LIMIT 1 OFFSET ?2)");
  s.Text(1, kStateWaiting).Int(2, kMaxFinishedRecords);
  if (s.Step() != SQLITE_DONE) Report("remove old records");
  // A submit is of use only while its message exists, as FindSubmit joins the two.
  Statement submits(m_db, "DELETE FROM submits WHERE record NOT IN (SELECT id FROM messages)");
  if (submits.Step() != SQLITE_DONE) Report("remove old records");
}

std::size_t MessageStore::WaitingFor(const std::string& member) {
  platform::MutexLock lock(&m_mutex);
  Statement s(m_db, "SELECT COUNT(*) FROM messages WHERE member = ?1 AND state = ?2");
  s.Text(1, member).Text(2, kStateWaiting);
  return s.Step() == SQLITE_ROW ? static_cast<std::size_t>(s.ColumnInt(0)) : 0;
}

std::map<std::string, std::size_t> MessageStore::QueueSizes() {
  platform::MutexLock lock(&m_mutex);
  std::map<std::string, std::size_t> sizes;
  // Members with nothing waiting are absent from the map, not present with 0.
  Statement s(m_db, "SELECT member, COUNT(*) FROM messages WHERE state = ?1 AND member IS NOT NULL GROUP BY member");
  s.Text(1, kStateWaiting);
  while (s.Step() == SQLITE_ROW) sizes[s.ColumnText(0)] = static_cast<std::size_t>(s.ColumnInt(1));
  return sizes;
}

std::vector<QueuedMessage> MessageStore::Queue(const std::string& member, std::size_t limit) {
  platform::MutexLock lock(&m_mutex);
  std::vector<QueuedMessage> queue;
  // Id order is the order of taking. Messages whose next attempt isn't due yet are included, with
  // that time, so the caller can tell.
  Statement s(m_db,
              "SELECT id, deliver, next_attempt, attempts FROM messages WHERE member = ?1 AND state = ?2"
              " ORDER BY id LIMIT ?3");
  s.Text(1, member).Text(2, kStateWaiting).Int(3, static_cast<std::int64_t>(limit));
  while (s.Step() == SQLITE_ROW) {
    queue.push_back(QueuedMessage{s.ColumnInt(0), s.ColumnBlob(1), s.ColumnInt(2), static_cast<int>(s.ColumnInt(3))});
  }
  return queue;
}

void MessageStore::Delivered(std::int64_t id, const std::string& device, std::int64_t when, std::int32_t answer) {
  platform::MutexLock lock(&m_mutex);
  // The condition on the waiting state lets only the first outcome count: a delivery reported
  // after the message expired changes no row. That still ends in SQLITE_DONE, so m_version moves
  // on and leaves a harmless gap. The TPDU is dropped as it won't be sent again.
  Statement s(m_db,
              "UPDATE messages SET state = ?2, deliver = NULL, delivered_at = ?3, device = ?4, answer = ?5,"
              " status = CASE WHEN report <> 0 THEN ?6 ELSE '' END, version = ?7 WHERE id = ?1 AND state = ?8");
  s.Int(1, id).Text(2, kStateDelivered).Int(3, when).Text(4, device).Int(5, answer);
  s.Text(6, StatusReportText(kStateDelivered, false)).Int(7, m_version + 1).Text(8, kStateWaiting);
  if (s.Step() != SQLITE_DONE) return Report("record a delivery");
  ++m_version;
}

void MessageStore::Retry(std::int64_t id, std::int64_t nextAttempt, std::optional<std::int32_t> answer,
                         bool bCountAttempt) {
  platform::MutexLock lock(&m_mutex);
  // Without a new answer COALESCE keeps the last one. An attempt that isn't counted moves only the
  // time, not the number of tries.
  Statement s(m_db,
              "UPDATE messages SET next_attempt = ?2, attempts = attempts + ?3, answer = COALESCE(?4, answer),"
              " version = ?5 WHERE id = ?1 AND state = ?6");
  s.Int(1, id).Int(2, nextAttempt).Int(3, bCountAttempt ? 1 : 0);
  if (answer) {
    s.Int(4, *answer);
  } else {
    s.Null(4);
  }
  s.Int(5, m_version + 1).Text(6, kStateWaiting);
  if (s.Step() != SQLITE_DONE) return Report("record a retry");
  ++m_version;
}

void MessageStore::Finish(std::int64_t id, const char* state, const std::string& reason,
                          std::optional<std::int32_t> answer, bool bExpired) {
  // Takes no lock, because its callers hold m_mutex, and Expire calls it many times under one
  // hold. Only a waiting message can be finished, so a second outcome leaves the first in place.
  Statement s(m_db,
              "UPDATE messages SET state = ?2, deliver = NULL, reason = ?3, answer = COALESCE(?4, answer),"
              " status = CASE WHEN report <> 0 THEN ?5 ELSE '' END, version = ?6 WHERE id = ?1 AND state = ?7");
  s.Int(1, id).Text(2, state).Text(3, reason);
  if (answer) {
    s.Int(4, *answer);
  } else {
    s.Null(4);
  }
  s.Text(5, StatusReportText(state, bExpired)).Int(6, m_version + 1).Text(7, kStateWaiting);
  if (s.Step() != SQLITE_DONE) return Report("record an outcome");
  ++m_version;
}

void MessageStore::Undeliverable(std::int64_t id, const std::string& reason, std::optional<std::int32_t> answer) {
  platform::MutexLock lock(&m_mutex);
  Finish(id, kStateUndeliverable, reason, answer, false);
}

void MessageStore::HandedToGateway(std::int64_t id, const std::string& what) {
  platform::MutexLock lock(&m_mutex);
  Finish(id, kStateGateway, what, std::nullopt, false);
}

void MessageStore::GatewayAnswered(std::int64_t id, bool bTaken, std::uint32_t word) {
  platform::MutexLock lock(&m_mutex);
  // The longest text, with reference 4294967295, has 42 characters and fits.
  char text[64];
  std::snprintf(text, sizeof text, bTaken ? "the gateway took it (reference %u)" : "the gateway refused it (0x%08X)",
                word);
  const char* state = bTaken ? kStateGateway : kStateUndeliverable;
  // Unlike the other updates, this one expects the gateway state, which HandedToGateway may have
  // set. A refusal moves the record out of that state, so later answers change nothing; after an
  // acceptance it stays there, and a later answer can still replace the text.
  Statement s(m_db,
              "UPDATE messages SET state = ?2, reason = ?3, status = CASE WHEN report <> 0 THEN ?4 ELSE '' END,"
              " version = ?5 WHERE id = ?1 AND state = ?6");
  s.Int(1, id).Text(2, state).Text(3, text).Text(4, StatusReportText(state, false)).Int(5, m_version + 1);
  s.Text(6, kStateGateway);
  if (s.Step() != SQLITE_DONE) return Report("record the gateway's answer");
  ++m_version;
}

int MessageStore::Attempts(std::int64_t id) {
  platform::MutexLock lock(&m_mutex);
  Statement s(m_db, "SELECT attempts FROM messages WHERE id = ?1");
  s.Int(1, id);
  // An unknown id and a failed query give 0 too, just like a message not tried yet.
  return s.Step() == SQLITE_ROW ? static_cast<int>(s.ColumnInt(0)) : 0;
}

std::string MessageStore::StateOf(std::int64_t id) {
  platform::MutexLock lock(&m_mutex);
  Statement s(m_db, "SELECT state FROM messages WHERE id = ?1");
  s.Int(1, id);
  return s.Step() == SQLITE_ROW ? s.ColumnText(0) : std::string();
}

int MessageStore::Expire(std::int64_t now) {
  platform::MutexLock lock(&m_mutex);
  // The ids are collected and the SELECT is closed before any update, since Finish changes the
  // very column the query selects by.
  std::vector<std::int64_t> ids;
  {
    // A message expires in the second its period ends, not the one after. At most 1000 are taken
    // per call, so a result of 1000 may mean that more are due.
    Statement s(m_db, "SELECT id FROM messages WHERE state = ?1 AND expires <= ?2 ORDER BY id LIMIT 1000");
    s.Text(1, kStateWaiting).Int(2, now);
    while (s.Step() == SQLITE_ROW) ids.push_back(s.ColumnInt(0));
  }
  if (ids.empty()) return 0;
  // One transaction spares a separate commit for each of up to 1000 updates.
  Exec("BEGIN");
  // Each Finish uses a version of its own, so a reader can stop between any two of these records
  // and go on from there.
  for (std::int64_t id : ids) Finish(id, kStateUndeliverable, "its validity period ended", std::nullopt, true);
  Exec("COMMIT");
  return static_cast<int>(ids.size());
}

std::vector<MessageRecord> MessageStore::ChangedAfter(std::int64_t version, std::size_t limit) {
  platform::MutexLock lock(&m_mutex);
  std::vector<MessageRecord> records;
  // A reader passes the version of the last record it got to fetch the next batch. That works with
  // a limit because no two records share a version. A record changed several times since comes
  // once, in its present state and at its latest version.
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM messages WHERE version > ?1 ORDER BY version LIMIT ?2";
  Statement s(m_db, sql.c_str());
  s.Int(1, version).Int(2, static_cast<std::int64_t>(limit));
  while (s.Step() == SQLITE_ROW) records.push_back(ReadRecord(s));
  return records;
}

}  // namespace simnet
