// The registry on SQLite. Tables:
//   reg_keys(id, parent, name, fold)            the tree; ids 1..4 are the roots
//   reg_values(id, key, name, fold, type, data) the values, in creation order
// `name` holds a name's UTF-16LE units as created; `fold` the same name with
// ASCII letters lowered, in UTF-16BE so that byte order is unit order. Ids are
// never reused (AUTOINCREMENT), so an open key whose row is gone was deleted.
//
// Each thread keeps one connection to the device it used last; a call for
// another device (OSTRID_DEVICE changed, or a key opened on another device),
// a replaced database file or a forked process opens a fresh one.
#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/strings.h"

namespace {

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxValueName = 16383;
constexpr DWORD kMaxData = 1u << 20;
constexpr int kBusyTimeoutMs = 10000;

using Bytes = std::string;

// ---------------------------------------------------------------- names

Bytes NameBytes(std::u16string_view name) {
  Bytes out;
  out.reserve(name.size() * 2);
  for (char16_t unit : name) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

Bytes FoldBytes(std::u16string_view name) {
  Bytes out;
  out.reserve(name.size() * 2);
  for (char16_t unit : name) {
    unit = platform::FoldAsciiCase(unit);
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

std::u16string NameFromBytes(const Bytes& bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

// Splits a key path at '\', skipping empty components.
LONG SplitPath(LPCWSTR path, std::vector<std::u16string>* parts) {
  parts->clear();
  if (!path) return ERROR_SUCCESS;
  std::u16string_view rest(path);
  while (!rest.empty()) {
    std::size_t end = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, end);
    if (!part.empty()) {
      if (part.size() > kMaxKeyName || parts->size() >= kMaxDepth) return ERROR_INVALID_PARAMETER;
      parts->emplace_back(part);
    }
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ERROR_SUCCESS;
}

LONG CheckValueName(LPCWSTR name, std::u16string* out) {
  out->assign(name ? name : u"");
  return out->size() > kMaxValueName ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// ---------------------------------------------------------------- database

class Connection {
 public:
  ~Connection() {
    // A forked child must not touch its parent's connection; it is left as is.
    if (m_pid != ::getpid()) return;
    for (auto& entry : m_statements) sqlite3_finalize(entry.second);
    sqlite3_close_v2(m_db);
  }

  // Opens (creating when needed) the registry of the device at `root`.
  static std::unique_ptr<Connection> Open(const std::string& root) {
    auto connection = std::unique_ptr<Connection>(new Connection(root));
    if (!connection->Start()) return nullptr;
    return connection;
  }

  // True while this connection still serves `root` in this process and its
  // database file is the one it opened.
  bool Serves(const std::string& root) const {
    if (m_root != root || m_pid != ::getpid()) return false;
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

 private:
  explicit Connection(const std::string& root) : m_root(root), m_path(root + "/registry.db"), m_pid(::getpid()) {}

  bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool Start() {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) return false;
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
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
      if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // NORMAL keeps every committed write across a crash of any process; only
    // a power loss may take back the last commits.
    if (!Exec("PRAGMA synchronous=NORMAL")) return false;
    if (!Exec("BEGIN IMMEDIATE")) return false;
    bool created = Exec(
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
        " VALUES (1, NULL, x'', x''), (2, NULL, x'', x''), (3, NULL, x'', x''), (4, NULL, x'', x'');");
    if (!created || !Exec("COMMIT")) {
      Exec("ROLLBACK");
      return false;
    }
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0) return false;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
  }

  std::string m_root;
  std::string m_path;
  pid_t m_pid;
  sqlite3* m_db = nullptr;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

thread_local std::unique_ptr<Connection> t_connection;

Connection* ConnectionFor(const std::string& root) {
  if (t_connection && !t_connection->Serves(root)) t_connection.reset();
  if (!t_connection) t_connection = Connection::Open(root);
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
    return key->root.empty() ? ERROR_REGISTRY_IO_FAILED : ERROR_SUCCESS;
  }
  return Keys().Find(handle, key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Runs `body(connection, keyId)` in a transaction on `key`, after checking that the key still exists. A write commits
// only when the body returns ERROR_SUCCESS.
template <class Body>
LONG WithOpenKey(const OpenKey& key, bool write, Body body) {
  Connection* connection = ConnectionFor(key.root);
  if (!connection) return ERROR_REGISTRY_IO_FAILED;
  Transaction transaction(*connection, write);
  if (!transaction.Started()) return ERROR_REGISTRY_IO_FAILED;
  Query exists(*connection, "SELECT 1 FROM reg_keys WHERE id = ?1");
  int step = exists.Bind(1, key.id).Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  if (step == SQLITE_DONE) return ERROR_KEY_DELETED;
  LONG rc = body(*connection, key.id);
  if (rc == ERROR_SUCCESS || !write) {
    if (!transaction.Commit() && rc == ERROR_SUCCESS) return ERROR_REGISTRY_IO_FAILED;
  }
  return rc;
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
  return WithKey(key, true, [&](Connection& connection, std::int64_t id) -> LONG {
    Query upsert(connection,
                 "INSERT INTO reg_values(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                 " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.Bind(1, id).Bind(2, NameBytes(name)).Bind(3, FoldBytes(name)).Bind(4, type).Bind(5, bytes);
    return upsert.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::u16string name;
  if (CheckValueName(valueName, &name)) return ERROR_INVALID_PARAMETER;
  return WithKey(key, true, [&](Connection& connection, std::int64_t id) -> LONG {
    Query remove(connection, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
    if (remove.Bind(1, id).Bind(2, FoldBytes(name)).Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    return connection.Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  std::vector<std::u16string> parts;
  if (LONG rc = SplitPath(subKey, &parts)) return rc;
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  return WithKey(key, true, [&](Connection& connection, std::int64_t id) -> LONG {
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
  });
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
