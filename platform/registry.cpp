// The registry on SQLite. Tables:
//   reg_keys(id, parent, name, fold)            the tree; ids 1..4 are the roots
//   reg_values(id, key, name, fold, type, data) the values, in creation order
// `name` holds a name's UTF-16LE units as created; `fold` the same name with
// ASCII letters lowered, in UTF-16BE so that byte order is unit order. Ids are
// never reused (AUTOINCREMENT), so an open key whose row is gone was deleted.
//
// Each thread keeps one connection to the device it used last, read-only
// until the thread's first write needs a read-write one; a call for another
// device (OSTRID_DEVICE changed, or a key opened on another device), a
// replaced database file or a forked process opens a fresh one. A batch
// (platform::RegApplyEdits) is one write transaction over all its edits.
#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/strings.h"

namespace {

constexpr std::size_t kMaxKeyName = platform::kRegMaxKeyName;
constexpr std::size_t kMaxDepth = platform::kRegMaxDepth;
constexpr std::size_t kMaxValueName = platform::kRegMaxValueName;
constexpr std::size_t kMaxData = platform::kRegMaxData;
constexpr int kBusyTimeoutMs = 10000;

using Bytes = std::string;

// ---------------------------------------------------------------- names

// `name`: the units as created, UTF-16LE.
Bytes NameBytes(std::u16string_view name) {
  Bytes out(name.size() * 2, '\0');
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  for (std::size_t i = 0; i < name.size(); ++i) coding::EncodeFixed16LE(dst + 2 * i, name[i]);
  return out;
}

// `fold`: ASCII letters lowered, UTF-16BE so that byte order is unit order.
Bytes FoldBytes(std::u16string_view name) {
  Bytes out(name.size() * 2, '\0');
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  for (std::size_t i = 0; i < name.size(); ++i) coding::EncodeFixed16BE(dst + 2 * i, platform::FoldAsciiCase(name[i]));
  return out;
}

std::u16string NameFromBytes(const Bytes& bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(coding::DecodeFixed16LE(src + i));
  return out;
}

// Splits a key path at '\', skipping empty components; refuses a name that
// is too long or holds NUL, and a path that is too deep.
LONG SplitPath(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  std::u16string_view rest(path);
  while (!rest.empty()) {
    std::size_t end = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, end);
    if (!part.empty()) {
      if (part.size() > kMaxKeyName || parts->size() >= kMaxDepth || part.find(u'\0') != part.npos) {
        return ERROR_INVALID_PARAMETER;
      }
      parts->emplace_back(part);
    }
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ERROR_SUCCESS;
}

LONG SplitPath(LPCWSTR path, std::vector<std::u16string>* parts) {
  return SplitPath(path ? std::u16string_view(path) : std::u16string_view(), parts);
}

LONG CheckValueName(std::u16string_view name) {
  return name.size() > kMaxValueName || name.find(u'\0') != name.npos ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

LONG CheckValueName(LPCWSTR name, std::u16string* out) {
  out->assign(name ? name : u"");
  return CheckValueName(*out);
}

// ---------------------------------------------------------------- database

// Why the last ERROR_REGISTRY_IO_FAILED of this thread happened.
thread_local std::string t_failure;

LONG IoFailed(std::string why) {
  t_failure = std::move(why);
  return ERROR_REGISTRY_IO_FAILED;
}

// The database path: the root with its symbolic links resolved (the root is
// the user's choice), so that refusing links applies to registry.db itself.
std::string DatabasePath(const std::string& root) {
  char resolved[PATH_MAX];
  return std::string(::realpath(root.c_str(), resolved) ? resolved : root.c_str()) + "/" + platform::paths::kRegistryDb;
}

// What lies at `path` when it is not a regular file ("a symbolic link", ...);
// "" for a regular file or nothing at all.
std::string NotRegular(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return what;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True when a file is at `path` and not empty.
bool HoldsData(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A file name as an SQLite URI path: everything but unreserved characters and
// '/' percent-encoded.
std::string UriPath(const std::string& path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 0xF]);
    }
  }
  return out;
}

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES reg_keys(id),"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL REFERENCES reg_keys(id),"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold)"
    " VALUES (1, NULL, x'', x''), (2, NULL, x'', x''), (3, NULL, x'', x''), (4, NULL, x'', x'');";

// One SQLite connection to a device's registry, in one of four modes:
//   kWrite     read-write, the database created when missing and in WAL mode;
//   kRead      read-only, opened without any write;
//   kSnapshot  read-only and immutable, for a database that cannot be opened
//              read-only otherwise (no WAL index can be made beside it: a
//              read-only or full disk) while its WAL file is missing or
//              empty, so that nothing waits to be checkpointed; never kept
//              for a later call;
//   kEmpty     no database yet: an empty registry in memory, never kept.
class Connection {
 public:
  enum class Mode { kWrite, kRead, kSnapshot, kEmpty };

  ~Connection() {
    // A forked child must not touch its parent's connection; it is left as is.
    if (m_pid != ::getpid()) return;
    Close();
  }

  // Opens the registry of the device at `root`, for writing or only for
  // reading. Null, with the reason in t_failure, when it cannot.
  static std::unique_ptr<Connection> Open(const std::string& root, bool write) {
    auto connection = std::unique_ptr<Connection>(new Connection(root));
    if (!connection->Start(write)) return nullptr;
    return connection;
  }

  // True while this connection may serve a call on `root` (a write when
  // `write`) in this process, and its database file is the one it opened.
  bool Serves(const std::string& root, bool write) const {
    if (m_root != root || m_pid != ::getpid()) return false;
    if (m_mode == Mode::kSnapshot || m_mode == Mode::kEmpty || (write && m_mode != Mode::kWrite)) return false;
    struct stat st;
    return ::stat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
  }

  // A prepared statement for `sql` (a string literal), kept for reuse.
  sqlite3_stmt* Prepare(const char* sql) {
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return nullptr;
    }
    m_statements.emplace(sql, statement);
    return statement;
  }

  std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }
  int Changes() const { return sqlite3_changes(m_db); }

  // Records SQLite's account of the last failure as this thread's reason.
  LONG Failed() const { return IoFailed(m_name + ": " + sqlite3_errmsg(m_db)); }

 private:
  explicit Connection(const std::string& root)
      : m_root(root),
        m_path(DatabasePath(root)),
        m_name(platform::paths::Under(root, platform::paths::kRegistryDb)),
        m_pid(::getpid()) {}

  bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  void Close() {
    for (auto& entry : m_statements) sqlite3_finalize(entry.second);
    m_statements.clear();
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }

  bool Fail() {
    if (m_db) {
      Failed();
    } else {
      IoFailed(m_name + " cannot be opened");
    }
    Close();
    return false;
  }

  bool OpenDb(const std::string& name, int flags) {
    if (sqlite3_open_v2(name.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
      return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    return true;
  }

  // True when the opened file is a regular one (it may have been swapped
  // since it was looked at), remembering which.
  bool Identify() {
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      IoFailed(m_name + " is not a regular file");
      Close();
      return false;
    }
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
  }

  // Reads the schema, which makes SQLite open the file for real: 1 when the
  // tables are there, 0 when the database holds none yet, -1 on failure.
  int HasTables() {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_master WHERE name = 'reg_keys'", -1, &statement,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return -1;
    }
    int result = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) > 0 : -1;
    sqlite3_finalize(statement);
    return result;
  }

  bool StartEmpty() {
    m_mode = Mode::kEmpty;
    if (!OpenDb(":memory:", SQLITE_OPEN_READWRITE) || !Exec(kSchema)) return Fail();
    return true;
  }

  // Looks at the files before SQLite opens them (a FIFO would block a
  // read-only open), then opens for `write` or for reading.
  bool Start(bool write) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::string what = NotRegular(m_path + suffix);
      if (!what.empty()) {
        IoFailed(m_name + suffix + " is " + what + ", not a regular file");
        return false;
      }
    }
    if (write) return StartWrite();
    if (!Exists(m_path)) return StartEmpty();
    m_mode = Mode::kRead;
    int tables = OpenDb(m_path, SQLITE_OPEN_READONLY) ? HasTables() : -1;
    if (tables < 0) {
      // No WAL index can be made (a read-only or full disk). With no WAL
      // file, or an empty one, everything committed is in the database file
      // itself.
      Fail();
      std::string reason = t_failure;
      if (HoldsData(m_path + "-wal")) return false;
      m_mode = Mode::kSnapshot;
      std::string uri = "file:" + UriPath(m_path) + "?immutable=1";
      tables = OpenDb(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) ? HasTables() : -1;
      if (tables < 0) {
        Close();
        IoFailed(reason);
        return false;
      }
    }
    if (!Identify()) return false;
    if (tables == 0) {
      Close();
      return StartEmpty();
    }
    return true;
  }

  bool StartWrite() {
    m_mode = Mode::kWrite;
    if (!OpenDb(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return Fail();
    if (!Identify()) return false;
    // Switching a new database to WAL can report "locked" at once, without
    // the busy handler, while another process does the same; such a step is
    // retried until the busy timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    std::string mode;
    auto keepMode = [](void* out, int, char** values, char**) {
      if (values[0]) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    for (;;) {
      int rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", keepMode, &mode, nullptr);
      if (rc == SQLITE_OK && mode == "wal") break;
      if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return Fail();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // NORMAL keeps every committed write across a crash of any process; only
    // a power loss may take back the last commits.
    if (!Exec("PRAGMA synchronous=NORMAL")) return Fail();
    if (!Exec("BEGIN IMMEDIATE")) return Fail();
    if (!Exec(kSchema) || !Exec("COMMIT")) {
      Failed();
      Exec("ROLLBACK");
      Close();
      return false;
    }
    return true;
  }

  std::string m_root;
  std::string m_path;  // what SQLite opens: the root's links resolved
  std::string m_name;  // what messages name: the root as given
  pid_t m_pid;
  Mode m_mode = Mode::kEmpty;
  sqlite3* m_db = nullptr;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

thread_local std::unique_ptr<Connection> t_connection;

Connection* ConnectionFor(const std::string& root, bool write) {
  if (t_connection && !t_connection->Serves(root, write)) t_connection.reset();
  if (!t_connection) t_connection = Connection::Open(root, write);
  return t_connection.get();
}

// One use of a cached statement: bind, step, read columns; reset at the end.
// A failed bind or prepare makes Step report an error.
class Query {
 public:
  Query(Connection& connection, const char* sql) : m_statement(connection.Prepare(sql)), m_ok(m_statement) {}
  ~Query() {
    if (m_statement) {
      sqlite3_reset(m_statement);
      sqlite3_clear_bindings(m_statement);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, std::int64_t value) {
    if (m_ok) m_ok = sqlite3_bind_int64(m_statement, index, value) == SQLITE_OK;
    return *this;
  }
  Query& Bind(int index, const Bytes& value) {
    // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
    static const char kEmpty = 0;
    if (m_ok) {
      m_ok = sqlite3_bind_blob64(m_statement, index, value.empty() ? &kEmpty : value.data(), value.size(),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return m_ok ? sqlite3_step(m_statement) : SQLITE_ERROR; }

  bool IsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
  std::int64_t Int(int column) const { return sqlite3_column_int64(m_statement, column); }
  Bytes Blob(int column) const {
    const void* data = sqlite3_column_blob(m_statement, column);
    int size = sqlite3_column_bytes(m_statement, column);
    return data && size > 0 ? Bytes(static_cast<const char*>(data), static_cast<std::size_t>(size)) : Bytes();
  }

 private:
  sqlite3_stmt* m_statement;
  bool m_ok;
};

// A transaction: BEGIN IMMEDIATE for writes (so that waiting for another
// writer happens at the start, under the busy timeout), BEGIN for reads (one
// consistent snapshot). Rolled back unless committed.
class Transaction {
 public:
  Transaction(Connection& connection, bool write) : m_connection(connection) {
    Query begin(connection, write ? "BEGIN IMMEDIATE" : "BEGIN");
    m_open = begin.Step() == SQLITE_DONE;
  }
  ~Transaction() {
    if (m_open) Query(m_connection, "ROLLBACK").Step();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool Started() const { return m_open; }
  bool Commit() {
    if (!m_open) return false;
    bool committed = Query(m_connection, "COMMIT").Step() == SQLITE_DONE;
    m_open = !committed;
    return committed;
  }

 private:
  Connection& m_connection;
  bool m_open = false;
};

// ---------------------------------------------------------------- keys

struct OpenKey {
  std::string root;  // the device the key lives in
  std::int64_t id;   // its row in reg_keys
};

class KeyTable {
 public:
  HKEY Add(OpenKey key) {
    platform::MutexLock lock(&m_mutex);
    // Open keys are 0x40000002 + 4n: apart from kernel handles (multiples of
    // 4) and the predefined roots (0x80000000..3).
    for (std::size_t tries = 0; tries < kSlots; ++tries) {
      std::uintptr_t value = 0x40000002u + 4 * m_next;
      m_next = (m_next + 1) % kSlots;
      if (m_keys.emplace(value, key).second) return reinterpret_cast<HKEY>(value);
    }
    return nullptr;
  }
  bool Find(HKEY handle, OpenKey* key) {
    platform::MutexLock lock(&m_mutex);
    auto it = m_keys.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m_keys.end()) return false;
    *key = it->second;
    return true;
  }
  bool Remove(HKEY handle) {
    platform::MutexLock lock(&m_mutex);
    return m_keys.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
  }

 private:
  static constexpr std::size_t kSlots = 0x0FFFFFF0;
  platform::Mutex m_mutex;
  std::unordered_map<std::uintptr_t, OpenKey> m_keys OSTRID_GUARDED_BY(m_mutex);
  std::size_t m_next OSTRID_GUARDED_BY(m_mutex) = 0;
};

KeyTable& Keys() {
  static KeyTable* table = new KeyTable;  // lives until process exit
  return *table;
}

// The row id of a predefined root, or 0.
std::int64_t RootId(HKEY key) {
  auto value = reinterpret_cast<std::uintptr_t>(key);
  return value >= 0x80000000u && value <= 0x80000003u ? static_cast<std::int64_t>(value - 0x80000000u) + 1 : 0;
}

LONG ResolveHandle(HKEY handle, OpenKey* key) {
  if (std::int64_t id = RootId(handle)) {
    key->root = platform::DeviceRoot();
    key->id = id;
    return key->root.empty() ? IoFailed("the device root is unavailable") : ERROR_SUCCESS;
  }
  return Keys().Find(handle, key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Runs `body(connection, keyId)` in a transaction on `key`, after checking that the key still exists. A write commits
// only when the body returns ERROR_SUCCESS.
// ERROR_SUCCESS while the key `id` exists, else ERROR_KEY_DELETED.
LONG KeyExists(Connection& connection, std::int64_t id) {
  Query exists(connection, "SELECT 1 FROM reg_keys WHERE id = ?1");
  int step = exists.Bind(1, id).Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  return step == SQLITE_ROW ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Runs `body(connection)` in a transaction on the registry of `root`. A write
// commits only when the body returns ERROR_SUCCESS. Every
// ERROR_REGISTRY_IO_FAILED leaves its reason for RegLastFailure.
template <class Body>
LONG InTransaction(const std::string& root, bool write, Body body) {
  Connection* connection = ConnectionFor(root, write);
  if (!connection) return ERROR_REGISTRY_IO_FAILED;
  Transaction transaction(*connection, write);
  if (!transaction.Started()) return connection->Failed();
  LONG rc = body(*connection);
  if (rc == ERROR_SUCCESS || !write) {
    if (!transaction.Commit() && rc == ERROR_SUCCESS) rc = ERROR_REGISTRY_IO_FAILED;
  }
  return rc == ERROR_REGISTRY_IO_FAILED ? connection->Failed() : rc;
}

// Runs `body(connection, keyId)` in a transaction on `key`, after checking that the key still exists.
template <class Body>
LONG WithOpenKey(const OpenKey& key, bool write, Body body) {
  return InTransaction(key.root, write, [&](Connection& connection) -> LONG {
    if (LONG rc = KeyExists(connection, key.id)) return rc;
    return body(connection, key.id);
  });
}

template <class Body>
LONG WithKey(HKEY handle, bool write, Body body) {
  OpenKey key;
  if (LONG rc = ResolveHandle(handle, &key)) return rc;
  return WithOpenKey(key, write, body);
}

// Finds the key `name` below `parent`: ERROR_SUCCESS with *id, or
// ERROR_FILE_NOT_FOUND.
LONG FindChild(Connection& connection, std::int64_t parent, const std::u16string& name, std::int64_t* id) {
  Query find(connection, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
  int step = find.Bind(1, parent).Bind(2, FoldBytes(name)).Step();
  if (step == SQLITE_ROW) {
    *id = find.Int(0);
    return ERROR_SUCCESS;
  }
  return step == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_IO_FAILED;
}

LONG Walk(Connection& connection, std::int64_t start, const std::vector<std::u16string>& parts, bool create,
          std::int64_t* id, bool* created) {
  *id = start;
  *created = false;
  for (const std::u16string& part : parts) {
    std::int64_t child = 0;
    LONG rc = FindChild(connection, *id, part, &child);
    if (rc == ERROR_FILE_NOT_FOUND && create) {
      Query insert(connection, "INSERT INTO reg_keys(parent, name, fold) VALUES (?1, ?2, ?3)");
      if (insert.Bind(1, *id).Bind(2, NameBytes(part)).Bind(3, FoldBytes(part)).Step() != SQLITE_DONE) {
        return ERROR_REGISTRY_IO_FAILED;
      }
      child = connection.LastInsertId();
      *created = true;
    } else if (rc != ERROR_SUCCESS) {
      return rc;
    }
    *id = child;
  }
  return ERROR_SUCCESS;
}

// Writes the value `name` of the key `id`, replacing one of that name.
LONG SetValue(Connection& connection, std::int64_t id, const std::u16string& name, DWORD type, const Bytes& bytes) {
  Query upsert(connection,
               "INSERT INTO reg_values(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
               " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  upsert.Bind(1, id).Bind(2, NameBytes(name)).Bind(3, FoldBytes(name)).Bind(4, type).Bind(5, bytes);
  return upsert.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// Removes the value `name` of the key `id`; ERROR_FILE_NOT_FOUND when there is none.
LONG DeleteValue(Connection& connection, std::int64_t id, const std::u16string& name) {
  Query remove(connection, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
  if (remove.Bind(1, id).Bind(2, FoldBytes(name)).Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  return connection.Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Removes the key at `parts` below `id` with everything below it; ERROR_FILE_NOT_FOUND when it is missing.
LONG DeleteTree(Connection& connection, std::int64_t id, const std::vector<std::u16string>& parts) {
  std::int64_t target = 0;
  bool created = false;
  if (LONG rc = Walk(connection, id, parts, false, &target, &created)) return rc;
  Query values(connection,
               "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
               " SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
               " DELETE FROM reg_values WHERE key IN (SELECT id FROM tree)");
  if (values.Bind(1, target).Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  Query keys(connection,
             "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
             " SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
             " DELETE FROM reg_keys WHERE id IN (SELECT id FROM tree)");
  return keys.Bind(1, target).Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// One edit checked: its path split, or ERROR_INVALID_PARAMETER.
LONG CheckEdit(const platform::RegEdit& edit, std::vector<std::u16string>* parts) {
  using platform::RegEditKind;
  if (edit.kind != RegEditKind::kCreateKey && edit.kind != RegEditKind::kDeleteKey &&
      edit.kind != RegEditKind::kSetValue && edit.kind != RegEditKind::kDeleteValue) {
    return ERROR_INVALID_PARAMETER;
  }
  if (SplitPath(edit.subKey, parts)) return ERROR_INVALID_PARAMETER;
  if (edit.kind == RegEditKind::kDeleteKey && parts->empty()) return ERROR_INVALID_PARAMETER;
  bool namesValue = edit.kind == RegEditKind::kSetValue || edit.kind == RegEditKind::kDeleteValue;
  if (namesValue && CheckValueName(edit.valueName)) return ERROR_INVALID_PARAMETER;
  if (edit.kind == RegEditKind::kSetValue && edit.data.size() > kMaxData) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Applies one checked edit to the key `id` (which exists).
LONG ApplyEdit(Connection& connection, std::int64_t id, const platform::RegEdit& edit,
               const std::vector<std::u16string>& parts) {
  using platform::RegEditKind;
  bool created = false;
  std::int64_t target = 0;
  switch (edit.kind) {
    case RegEditKind::kCreateKey: return Walk(connection, id, parts, true, &target, &created);
    case RegEditKind::kDeleteKey: {
      LONG rc = DeleteTree(connection, id, parts);
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    case RegEditKind::kSetValue: {
      if (LONG rc = Walk(connection, id, parts, true, &target, &created)) return rc;
      Bytes bytes(edit.data.begin(), edit.data.end());
      return SetValue(connection, target, edit.valueName, edit.type, bytes);
    }
    case RegEditKind::kDeleteValue: {
      LONG rc = Walk(connection, id, parts, false, &target, &created);
      if (rc == ERROR_SUCCESS) rc = DeleteValue(connection, target, edit.valueName);
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

LONG OpenOrCreate(HKEY key, LPCWSTR subKey, bool create, PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::u16string> parts;
  if (LONG rc = SplitPath(subKey, &parts)) return rc;
  OpenKey opened;
  if (LONG rc = ResolveHandle(key, &opened)) return rc;
  bool created = false;
  LONG rc = WithOpenKey(opened, create, [&](Connection& connection, std::int64_t id) {
    return Walk(connection, id, parts, create, &opened.id, &created);
  });
  if (rc != ERROR_SUCCESS) return rc;
  HKEY handle = Keys().Add(opened);
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  *result = handle;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Delivers a name into a caller's buffer of *size units (terminator included).
LONG DeliverName(const std::u16string& name, LPWSTR buffer, DWORD* size) {
  if (name.size() + 1 > *size) {
    *size = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Delivers a value by the query rules: type; with no buffer only the size;
// with a short buffer the first bytes, the full size and ERROR_MORE_DATA.
LONG DeliverValue(DWORD storedType, const Bytes& stored, DWORD* type, BYTE* data, DWORD* size) {
  if (type) *type = storedType;
  if (!size) return ERROR_SUCCESS;
  auto full = static_cast<DWORD>(stored.size());
  if (!data) {
    *size = full;
    return ERROR_SUCCESS;
  }
  DWORD copied = full < *size ? full : *size;
  if (copied > 0) std::memcpy(data, stored.data(), copied);
  bool fits = full <= *size;
  *size = full;
  return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  return OpenOrCreate(key, subKey, false, result, nullptr);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY result, DWORD* disposition) {
  return OpenOrCreate(key, subKey, true, result, disposition);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  std::u16string name;
  if (reserved || (data && !size) || CheckValueName(valueName, &name)) return ERROR_INVALID_PARAMETER;
  return WithKey(key, false, [&](Connection& connection, std::int64_t id) -> LONG {
    Query query(connection, "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    int step = query.Bind(1, id).Bind(2, FoldBytes(name)).Step();
    if (step == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (step != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
    return DeliverValue(static_cast<DWORD>(query.Int(0)), query.Blob(1), type, data, size);
  });
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::u16string name;
  if ((!data && size > 0) || size > kMaxData || CheckValueName(valueName, &name)) return ERROR_INVALID_PARAMETER;
  Bytes bytes = size > 0 ? Bytes(reinterpret_cast<const char*>(data), size) : Bytes();
  return WithKey(key, true,
                 [&](Connection& connection, std::int64_t id) { return SetValue(connection, id, name, type, bytes); });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::u16string name;
  if (CheckValueName(valueName, &name)) return ERROR_INVALID_PARAMETER;
  return WithKey(key, true, [&](Connection& connection, std::int64_t id) { return DeleteValue(connection, id, name); });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  std::vector<std::u16string> parts;
  if (LONG rc = SplitPath(subKey, &parts)) return rc;
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  return WithKey(key, true, [&](Connection& connection, std::int64_t id) { return DeleteTree(connection, id, parts); });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR keyClass,
                   DWORD* classSize, void*) {
  if (!name || !nameSize || reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
  return WithKey(key, false, [&](Connection& connection, std::int64_t id) -> LONG {
    Query query(connection, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    int step = query.Bind(1, id).Bind(2, static_cast<std::int64_t>(index)).Step();
    if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (step != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
    if (LONG rc = DeliverName(NameFromBytes(query.Blob(0)), name, nameSize)) return rc;
    if (keyClass) {
      if (*classSize == 0) return ERROR_MORE_DATA;
      keyClass[0] = 0;
      *classSize = 0;
    }
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameSize, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize) {
  if (!valueName || !valueNameSize || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  return WithKey(key, false, [&](Connection& connection, std::int64_t id) -> LONG {
    Query query(connection, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    int step = query.Bind(1, id).Bind(2, static_cast<std::int64_t>(index)).Step();
    if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (step != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
    if (LONG rc = DeliverName(NameFromBytes(query.Blob(0)), valueName, valueNameSize)) return rc;
    return DeliverValue(static_cast<DWORD>(query.Int(1)), query.Blob(2), type, data, dataSize);
  });
}

LONG RegCloseKey(HKEY key) {
  if (RootId(key)) return ERROR_SUCCESS;
  return Keys().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform {

LONG RegCheckEdits(std::span<const RegEdit> edits, std::size_t* failedIndex) {
  std::vector<std::u16string> parts;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (LONG rc = CheckEdit(edits[i], &parts)) {
      if (failedIndex) *failedIndex = i;
      return rc;
    }
  }
  return ERROR_SUCCESS;
}

LONG RegApplyEdits(std::span<const RegEdit> edits, std::size_t* failedIndex) {
  std::size_t failed = edits.size();
  auto finish = [&](LONG rc) {
    if (failedIndex) *failedIndex = failed;
    return rc;
  };
  // Everything that needs no database first: the checks, the handles.
  std::vector<std::vector<std::u16string>> parts(edits.size());
  std::vector<OpenKey> keys(edits.size());
  for (failed = 0; failed < edits.size(); ++failed) {
    if (LONG rc = CheckEdit(edits[failed], &parts[failed])) return finish(rc);
    if (LONG rc = ResolveHandle(edits[failed].key, &keys[failed])) return finish(rc);
    if (keys[failed].root != keys[0].root) return finish(ERROR_INVALID_PARAMETER);
  }
  failed = edits.size();
  if (edits.empty()) return finish(ERROR_SUCCESS);
  LONG result = InTransaction(keys[0].root, true, [&](Connection& connection) -> LONG {
    for (failed = 0; failed < edits.size(); ++failed) {
      if (LONG rc = KeyExists(connection, keys[failed].id)) return rc;
      if (LONG rc = ApplyEdit(connection, keys[failed].id, edits[failed], parts[failed])) return rc;
    }
    return ERROR_SUCCESS;
  });
  return finish(result);
}

std::string RegLastFailure() { return t_failure; }

}  // namespace platform
