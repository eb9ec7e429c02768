// The message store's disk backend (see MsgStoreDisk.h): the schema, the
// encoding of a slot as a row and back, the one reader of a store file,
// opening with its recovery from bad data, the write of one change and the
// read-only summary.
#include "daemon/MsgStoreDisk.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>

#include "core/TraceLog.h"
#include "platform/coding.h"

namespace {

constexpr const char* kOpenFunc = "MsgStoreDisk::Open";
constexpr const char* kWriteFunc = "MsgStoreDisk::Write";
constexpr int kBusyTimeoutMs = 5000;

// The schema of version kSchemaVersion. Every column is checked again when a
// row is read, so a file written by anything else cannot put a value the
// store does not expect into a slot.
#define OSTRID_SLOTS_TABLE            \
  "CREATE TABLE IF NOT EXISTS slots(" \
  " slot INTEGER PRIMARY KEY,"        \
  " waiting INTEGER NOT NULL,"        \
  " stored_at INTEGER NOT NULL,"      \
  " dst_port INTEGER NOT NULL,"       \
  " src_port INTEGER NOT NULL,"       \
  " ref_num INTEGER NOT NULL,"        \
  " ref_bits INTEGER NOT NULL,"       \
  " max_num INTEGER NOT NULL,"        \
  " seq_num INTEGER NOT NULL,"        \
  " timestamp INTEGER NOT NULL,"      \
  " address BLOB NOT NULL,"           \
  " binary INTEGER NOT NULL,"         \
  " text BLOB NOT NULL,"              \
  " data BLOB NOT NULL);"
#define OSTRID_TAKEN_TABLE \
  "CREATE TABLE IF NOT EXISTS taken_messages(key INTEGER PRIMARY KEY, taken_at INTEGER NOT NULL);"
constexpr const char* kSchemaSql = OSTRID_SLOTS_TABLE
    "CREATE TABLE IF NOT EXISTS recorded_timestamps(timestamp INTEGER PRIMARY KEY, recorded_at INTEGER NOT "
    "NULL);" OSTRID_TAKEN_TABLE "PRAGMA user_version=2;";
// A file of version 1 (no times for its records, no keys) gains them; its
// records count as recorded when they are first read.
constexpr const char* kUpgradeFrom1Sql =
    "ALTER TABLE recorded_timestamps ADD COLUMN recorded_at INTEGER NOT NULL DEFAULT 0;" OSTRID_TAKEN_TABLE
    "PRAGMA user_version=2;";
#undef OSTRID_SLOTS_TABLE
#undef OSTRID_TAKEN_TABLE
static_assert(MsgStoreDisk::kSchemaVersion == 2, "kSchemaSql sets user_version 2");

constexpr const char* kSelectSlotsSql =
    "SELECT slot, waiting, stored_at, dst_port, src_port, ref_num, ref_bits, max_num, seq_num, timestamp, address,"
    " binary, text, data FROM slots ORDER BY slot";
constexpr const char* kSelectRecordedSql = "SELECT timestamp, recorded_at FROM recorded_timestamps";
constexpr const char* kSelectRecordedV1Sql = "SELECT timestamp, 0 FROM recorded_timestamps";
constexpr const char* kSelectTakenSql = "SELECT key, taken_at FROM taken_messages";
constexpr const char* kInsertSlotSql =
    "INSERT OR REPLACE INTO slots VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14)";
constexpr const char* kDeleteSlotSql = "DELETE FROM slots WHERE slot = ?1";
constexpr const char* kRecordSql = "INSERT OR REPLACE INTO recorded_timestamps VALUES (?1, ?2)";
constexpr const char* kForgetSql = "DELETE FROM recorded_timestamps WHERE timestamp = ?1";
constexpr const char* kTakeSql = "INSERT OR REPLACE INTO taken_messages VALUES (?1, ?2)";
constexpr const char* kForgetTakenSql = "DELETE FROM taken_messages WHERE key = ?1";

// ---- values ---------------------------------------------------------------------

coding::Bytes UnitsToBlob(const std::u16string& units) {
  coding::Bytes blob;
  blob.reserve(units.size() * 2);
  for (char16_t unit : units) coding::AppendFixed16LE(blob, unit);
  return blob;
}

// One prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* pDb, const char* pszSql) { m_rc = sqlite3_prepare_v2(pDb, pszSql, -1, &m_pStmt, nullptr); }
  ~Statement() { sqlite3_finalize(m_pStmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_ROW, SQLITE_DONE or the error of the preparation or the step.
  int Step() { return m_rc == SQLITE_OK ? sqlite3_step(m_pStmt) : m_rc; }
  sqlite3_stmt* Get() const { return m_pStmt; }

 private:
  sqlite3_stmt* m_pStmt = nullptr;
  int m_rc;
};

// The integer in a column within [llMin, llMax], or false.
bool IntColumn(sqlite3_stmt* pStmt, int nColumn, LONGLONG llMin, LONGLONG llMax, LONGLONG* pllValue) {
  if (sqlite3_column_type(pStmt, nColumn) != SQLITE_INTEGER) return false;
  *pllValue = sqlite3_column_int64(pStmt, nColumn);
  return *pllValue >= llMin && *pllValue <= llMax;
}

// The bytes of a BLOB column, valid until the statement steps again.
bool BlobColumn(sqlite3_stmt* pStmt, int nColumn, coding::ByteView* pBlob) {
  if (sqlite3_column_type(pStmt, nColumn) != SQLITE_BLOB) return false;
  const void* pData = sqlite3_column_blob(pStmt, nColumn);
  const int nSize = sqlite3_column_bytes(pStmt, nColumn);
  *pBlob = pData != nullptr ? coding::ByteView(static_cast<const std::uint8_t*>(pData), static_cast<std::size_t>(nSize))
                            : coding::ByteView();
  return true;
}

bool UnitsColumn(sqlite3_stmt* pStmt, int nColumn, std::u16string* pUnits) {
  coding::ByteView blob;
  if (!BlobColumn(pStmt, nColumn, &blob)) return false;
  pUnits->clear();
  coding::ByteReader reader(blob);
  while (!reader.AtEnd()) {
    std::uint16_t unit = 0;
    if (!reader.ReadFixed16LE(&unit)) return false;  // an odd byte count
    pUnits->push_back(static_cast<char16_t>(unit));
  }
  return true;
}

// A row of kSelectSlotsSql as a slot; false when any column is out of its
// range or of the wrong type.
bool DecodeSlot(sqlite3_stmt* pStmt, StoredSlot* pSlot) {
  constexpr LONGLONG kIntMin = std::numeric_limits<INT>::min();
  constexpr LONGLONG kIntMax = std::numeric_limits<INT>::max();
  constexpr LONGLONG kLongMin = std::numeric_limits<LONGLONG>::min();
  constexpr LONGLONG kLongMax = std::numeric_limits<LONGLONG>::max();
  LONGLONG v[10] = {};
  if (!IntColumn(pStmt, 0, 0, MsgStore::kSlotCount - 1, &v[0]) || !IntColumn(pStmt, 1, 0, 1, &v[1]) ||
      !IntColumn(pStmt, 2, 0, kLongMax, &v[2]) || !IntColumn(pStmt, 3, kIntMin, kIntMax, &v[3]) ||
      !IntColumn(pStmt, 4, kIntMin, kIntMax, &v[4]) || !IntColumn(pStmt, 5, 0, 0xFFFF, &v[5]) ||
      !IntColumn(pStmt, 6, 0, 16, &v[6]) || !IntColumn(pStmt, 7, 0, 0xFF, &v[7]) ||
      !IntColumn(pStmt, 8, 0, 0xFF, &v[8]) || !IntColumn(pStmt, 9, kLongMin, kLongMax, &v[9])) {
    return false;
  }
  LONGLONG llBinary = 0;
  SmsMsg& msg = pSlot->msg;
  coding::ByteView data;
  if (!UnitsColumn(pStmt, 10, &msg.m_strAddress) || !IntColumn(pStmt, 11, 0, 1, &llBinary) ||
      !UnitsColumn(pStmt, 12, &msg.m_strText) || !BlobColumn(pStmt, 13, &data)) {
    return false;
  }
  if (v[6] != 0 && v[6] != 8 && v[6] != 16) return false;
  // A waiting segment must have a place in its message: the assembly counts
  // on 1 <= sequence number <= number of segments.
  if (v[1] == 1 && (v[8] < 1 || v[8] > v[7])) return false;
  pSlot->nSlot = static_cast<int>(v[0]);
  pSlot->bWaitingSegment = v[1] == 1;
  pSlot->llStoredAt = v[2];
  msg.m_nDstPort = static_cast<INT>(v[3]);
  msg.m_nSrcPort = static_cast<INT>(v[4]);
  msg.m_wRefNum = static_cast<WORD>(v[5]);
  msg.m_cRefNumBits = static_cast<BYTE>(v[6]);
  msg.m_cMaxNum = static_cast<BYTE>(v[7]);
  msg.m_cSeqNum = static_cast<BYTE>(v[8]);
  msg.m_llTimestamp = v[9];
  msg.m_bIsBinary = llBinary == 1;
  msg.m_binData = ByteArray(data.data(), static_cast<int>(data.size()));
  return true;
}

// ---- opening --------------------------------------------------------------------

std::string Problem(sqlite3* pDb, int rc) {
  char text[160];
  std::snprintf(text, sizeof text, "rc=%d, %s", rc, pDb != nullptr ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc));
  return text;
}

bool Exec(sqlite3* pDb, const char* pszSql, std::string* pstrProblem) {
  int rc = sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  *pstrProblem = Problem(pDb, rc);
  return false;
}

// The single integer a statement returns (a pragma), or false.
bool QueryInt(sqlite3* pDb, const char* pszSql, LONGLONG* pllValue, std::string* pstrProblem) {
  Statement stmt(pDb, pszSql);
  int rc = stmt.Step();
  if (rc != SQLITE_ROW) {
    *pstrProblem = Problem(pDb, rc);
    return false;
  }
  *pllValue = sqlite3_column_int64(stmt.Get(), 0);
  return true;
}

// How reading an existing file went.
enum class ReadResult {
  kGood,  // read in full
  kBad,   // bad data: *pContents holds what could be read
  kBusy,  // another process holds it locked, or its -shm cannot be made (a
          // read-only file system): not to be moved aside
};

bool IsBusy(int rc) {
  return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED || (rc & 0xFF) == SQLITE_CANTOPEN;
}

// Whether the file passes SQLite's integrity check.
ReadResult CheckIntegrity(sqlite3* pDb, std::string* pstrProblem) {
  Statement check(pDb, "PRAGMA quick_check");
  int rc = check.Step();
  if (rc != SQLITE_ROW) {
    *pstrProblem = Problem(pDb, rc);
    return IsBusy(rc) ? ReadResult::kBusy : ReadResult::kBad;
  }
  const unsigned char* pszResult = sqlite3_column_text(check.Get(), 0);
  if (pszResult == nullptr || std::string(reinterpret_cast<const char*>(pszResult)) != "ok") {
    *pstrProblem = "integrity check failed";
    return ReadResult::kBad;
  }
  return ReadResult::kGood;
}

// Whether the file holds the schema of kSchemaVersion or of version 1 (in
// *pllVersion); *pbEmpty when it holds no schema at all yet (created, never
// set up).
bool CheckSchema(sqlite3* pDb, bool* pbEmpty, LONGLONG* pllVersion, std::string* pstrProblem) {
  LONGLONG& llVersion = *pllVersion;
  LONGLONG llTables = 0;
  if (!QueryInt(pDb, "PRAGMA user_version", &llVersion, pstrProblem) ||
      !QueryInt(pDb, "SELECT count(*) FROM sqlite_schema", &llTables, pstrProblem)) {
    return false;
  }
  *pbEmpty = llVersion == 0 && llTables == 0;
  if (*pbEmpty || llVersion == MsgStoreDisk::kSchemaVersion || llVersion == 1) return true;
  *pstrProblem = "schema version " + std::to_string(llVersion) + ", not " +
                 std::to_string(MsgStoreDisk::kSchemaVersion);
  return false;
}

// Steps a SELECT to its end, giving each row to `row` (false: the row does
// not decode, counted in *pnBadRows). False with the problem when the step
// fails.
bool ReadRows(sqlite3* pDb, const char* pszSql, const std::function<bool(sqlite3_stmt*)>& row, int* pnBadRows,
              std::string* pstrProblem) {
  Statement select(pDb, pszSql);
  int rc;
  while ((rc = select.Step()) == SQLITE_ROW) {
    if (!row(select.Get())) ++*pnBadRows;
  }
  if (rc == SQLITE_DONE) return true;
  *pstrProblem = Problem(pDb, rc);
  return false;
}

// The one reader of a store file: checks it and reads what it holds into
// *pContents. An empty file (no schema yet) reads as good and empty; on kBad
// *pContents holds the rows that decode.
ReadResult ReadAll(sqlite3* pDb, MsgStoreContents* pContents, std::string* pstrProblem) {
  if (ReadResult integrity = CheckIntegrity(pDb, pstrProblem); integrity != ReadResult::kGood) return integrity;
  bool bEmpty = false;
  LONGLONG llVersion = 0;
  if (!CheckSchema(pDb, &bEmpty, &llVersion, pstrProblem)) return ReadResult::kBad;
  if (bEmpty) return ReadResult::kGood;
  auto dated = [](sqlite3_stmt* pStmt, LONGLONG* pllValue, LONGLONG* pllAt) {
    if (sqlite3_column_type(pStmt, 0) != SQLITE_INTEGER || sqlite3_column_type(pStmt, 1) != SQLITE_INTEGER)
      return false;
    *pllValue = sqlite3_column_int64(pStmt, 0);
    *pllAt = sqlite3_column_int64(pStmt, 1);
    return *pllAt >= 0;
  };
  int nBadRows = 0;
  const bool bRead = ReadRows(
                         pDb, kSelectSlotsSql,
                         [pContents](sqlite3_stmt* pStmt) {
                           StoredSlot slot;
                           if (!DecodeSlot(pStmt, &slot)) return false;
                           pContents->slots.push_back(std::move(slot));
                           return true;
                         },
                         &nBadRows, pstrProblem) &&
                     ReadRows(
                         pDb, llVersion == 1 ? kSelectRecordedV1Sql : kSelectRecordedSql,
                         [pContents, &dated](sqlite3_stmt* pStmt) {
                           LONGLONG llValue = 0;
                           LONGLONG llAt = 0;
                           if (!dated(pStmt, &llValue, &llAt)) return false;
                           pContents->recorded.push_back(llValue);
                           pContents->recordedAt.push_back(llAt);
                           return true;
                         },
                         &nBadRows, pstrProblem) &&
                     (llVersion == 1 || ReadRows(
                                            pDb, kSelectTakenSql,
                                            [pContents, &dated](sqlite3_stmt* pStmt) {
                                              LONGLONG llValue = 0;
                                              LONGLONG llAt = 0;
                                              if (!dated(pStmt, &llValue, &llAt)) return false;
                                              pContents->taken.push_back({static_cast<std::uint64_t>(llValue), llAt});
                                              return true;
                                            },
                                            &nBadRows, pstrProblem));
  if (!bRead) return ReadResult::kBad;
  if (nBadRows > 0) {
    *pstrProblem = std::to_string(nBadRows) + (nBadRows == 1 ? " row does" : " rows do") + " not decode";
    return ReadResult::kBad;
  }
  return ReadResult::kGood;
}

// Moves the unreadable file (and its -wal) aside under a time-stamped name
// that is not taken yet; drops its -shm. The new name, or "" when the move
// failed.
std::string MoveAside(const std::string& strPath) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string strAside = strPath + ".bad-" + stamp;
  struct stat st;
  for (int n = 1; ::lstat(strAside.c_str(), &st) == 0; ++n) {
    strAside = strPath + ".bad-" + stamp + "-" + std::to_string(n);
  }
  if (std::rename(strPath.c_str(), strAside.c_str()) != 0) return {};
  const std::string strWal = strPath + "-wal";
  if (::lstat(strWal.c_str(), &st) == 0) std::rename(strWal.c_str(), (strAside + "-wal").c_str());
  std::remove((strPath + "-shm").c_str());
  return strAside;
}

std::string BaseName(const std::string& strPath) {
  std::size_t slash = strPath.rfind('/');
  return slash == std::string::npos ? strPath : strPath.substr(slash + 1);
}

// WAL, the durability asked for, the schema.
bool Configure(sqlite3* pDb, bool bSyncFull, std::string* pstrProblem) {
  sqlite3_extended_result_codes(pDb, 1);
  sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
  {
    Statement wal(pDb, "PRAGMA journal_mode=WAL");
    int rc = wal.Step();
    const unsigned char* pszMode = rc == SQLITE_ROW ? sqlite3_column_text(wal.Get(), 0) : nullptr;
    if (pszMode == nullptr || std::string(reinterpret_cast<const char*>(pszMode)) != "wal") {
      *pstrProblem = rc == SQLITE_ROW ? "journal_mode=WAL refused" : Problem(pDb, rc);
      return false;
    }
  }
  if (!Exec(pDb, bSyncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", pstrProblem) ||
      !Exec(pDb, "BEGIN IMMEDIATE", pstrProblem)) {
    return false;
  }
  LONGLONG llVersion = 0;
  if (!QueryInt(pDb, "PRAGMA user_version", &llVersion, pstrProblem) ||
      !Exec(pDb, llVersion == 1 ? kUpgradeFrom1Sql : kSchemaSql, pstrProblem) || !Exec(pDb, "COMMIT", pstrProblem)) {
    sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

sqlite3* OpenFile(const std::string& strPath, int nFlags, std::string* pstrProblem) {
  sqlite3* pDb = nullptr;
  int rc = sqlite3_open_v2(strPath.c_str(), &pDb, nFlags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *pstrProblem = Problem(pDb, rc);
    sqlite3_close_v2(pDb);
    return nullptr;
  }
  return pDb;
}

// Reads a file that cannot be written nor given a -shm (a read-only file
// system) as it is on disk: opened immutable, so no lock or -shm is needed.
bool ReadAsItIs(const std::string& strPath, MsgStoreContents* pContents, std::string* pstrProblem) {
  std::string strUri = "file:";
  for (unsigned char c : strPath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      strUri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      strUri += escaped;
    }
  }
  strUri += "?immutable=1";
  sqlite3* pDb = OpenFile(strUri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, pstrProblem);
  if (pDb == nullptr) return false;
  const bool bRead = ReadAll(pDb, pContents, pstrProblem) == ReadResult::kGood;
  sqlite3_close_v2(pDb);
  return bRead;
}

}  // namespace

// ---- MsgStoreDisk -----------------------------------------------------------------

std::unique_ptr<MsgStoreDisk> MsgStoreDisk::Open(const std::string& strPath, bool bSyncFull,
                                                 MsgStoreContents* pContents, const RetryOptions& retry) {
  *pContents = MsgStoreContents{};
  std::unique_ptr<MsgStoreDisk> pDisk(new MsgStoreDisk(strPath, bSyncFull, retry));
  if (strPath.empty()) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kOpenFunc, false, true,
                    "no device root for %s: messages are refused; set OSTRID_DEVICE to the device root and restart",
                    kFileName);
    return pDisk;
  }
  std::string strProblem;
  bool bLoaded = false;
  if (pDisk->OpenFromDisk(pContents, &strProblem, &bLoaded)) return pDisk;
  pDisk->m_bLoaded = bLoaded;
  if (!bLoaded) *pContents = MsgStoreContents{};
  pDisk->m_llLastTry = pDisk->SteadyNow();
  TraceLog_Printf(TRACE_LEVEL_ERROR, kOpenFunc, false, true,
                  "%s cannot be opened for writing (%s): messages are refused until it can (tried again every %lld "
                  "s): make it and its folder writable, or free space there",
                  strPath.c_str(), strProblem.c_str(), static_cast<long long>(retry.llPauseMs / 1000));
  return pDisk;
}

bool MsgStoreDisk::OpenFromDisk(MsgStoreContents* pContents, std::string* pstrProblem, bool* pbLoaded) {
  const std::string& strPath = m_strPath;
  const std::string strName = BaseName(strPath);
  *pbLoaded = false;
  struct stat st;
  bool bBad = false;
  if (::lstat(strPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *pstrProblem = "not a regular file";
      bBad = true;
    } else {
      sqlite3* pDb = OpenFile(strPath, SQLITE_OPEN_READWRITE, pstrProblem);
      // Not even readable (permissions, resources): not bad data.
      if (pDb == nullptr) return false;
      sqlite3_extended_result_codes(pDb, 1);
      sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
      ReadResult result = ReadAll(pDb, pContents, pstrProblem);
      if (result == ReadResult::kGood && Configure(pDb, m_bSyncFull, pstrProblem)) {
        m_pDb = pDb;
        *pbLoaded = true;
        return true;
      }
      sqlite3_close_v2(pDb);
      // Locked by another process, or on a read-only file system: nothing to
      // move aside; what it holds is loaded when it can be read as it is. A
      // good file that cannot be set up is loaded all the same.
      if (result == ReadResult::kBusy) {
        *pContents = MsgStoreContents{};
        std::string strNotRead;
        *pbLoaded = ReadAsItIs(strPath, pContents, &strNotRead);
        if (!*pbLoaded) *pContents = MsgStoreContents{};
        return false;
      }
      if (result == ReadResult::kGood) {
        *pbLoaded = true;
        return false;
      }
      bBad = true;
    }
  } else if (errno != ENOENT) {
    *pstrProblem = std::string("lstat failed: ") + std::strerror(errno);
    return false;
  }

  if (bBad) {
    const std::string strAside = MoveAside(strPath);
    if (strAside.empty()) {
      *pstrProblem = "cannot be read (" + *pstrProblem + ") nor moved aside: " + std::strerror(errno);
      return false;
    }
    TraceLog_Printf(TRACE_LEVEL_ERROR, kOpenFunc, false, true,
                    "%s cannot be read (%s), moved aside as %s; starting with the %d slots and %d time stamps read",
                    strName.c_str(), pstrProblem->c_str(), BaseName(strAside).c_str(),
                    static_cast<int>(pContents->slots.size()), static_cast<int>(pContents->recorded.size()));
  }

  sqlite3* pDb = OpenFile(strPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, pstrProblem);
  if (pDb == nullptr || !Configure(pDb, m_bSyncFull, pstrProblem)) {
    if (pDb != nullptr) sqlite3_close_v2(pDb);
    return false;
  }
  m_pDb = pDb;
  *pbLoaded = true;
  // What could be read of a bad file goes into the fresh one.
  if (!pContents->slots.empty() || !pContents->recorded.empty() || !pContents->taken.empty()) {
    MsgStoreChange all;
    all.recorded = pContents->recorded;
    bool bWritten = Write(all);
    for (const StoredSlot& slot : pContents->slots) {
      MsgStoreChange one;
      one.nFilled = slot.nSlot;
      one.pFilled = &slot.msg;
      one.bWaitingSegment = slot.bWaitingSegment;
      one.llStoredAt = slot.llStoredAt;
      bWritten = bWritten && Write(one);
    }
    // What is not on disk is not kept in memory either.
    if (!bWritten) *pContents = MsgStoreContents{};
  }
  return true;
}

LONGLONG MsgStoreDisk::SteadyNow() const {
  if (m_retry.now) return m_retry.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool MsgStoreDisk::Ready(MsgStoreContents* pLate) {
  if (m_pDb != nullptr) return true;
  if (m_strPath.empty()) return false;
  const LONGLONG llNow = SteadyNow();
  if (llNow - m_llLastTry < m_retry.llPauseMs) return false;
  m_llLastTry = llNow;
  MsgStoreContents contents;
  std::string strProblem;
  bool bLoaded = false;
  if (!OpenFromDisk(&contents, &strProblem, &bLoaded)) return false;
  if (!m_bLoaded) *pLate = std::move(contents);
  m_bLoaded = true;
  TraceLog_Printf(TRACE_LEVEL_INFO, kOpenFunc, false, true, "%s is open for writing again: messages are kept again",
                  BaseName(m_strPath).c_str());
  return true;
}

MsgStoreDisk::~MsgStoreDisk() {
  for (sqlite3_stmt* pStmt : m_statements) sqlite3_finalize(pStmt);
  if (m_pDb != nullptr) sqlite3_close_v2(m_pDb);
}

sqlite3_stmt* MsgStoreDisk::Prepared(int nWhich) {
  static constexpr const char* kSql[kStatementCount] = {"BEGIN IMMEDIATE", "COMMIT",   kDeleteSlotSql, kInsertSlotSql,
                                                        kRecordSql,        kForgetSql, kTakeSql,       kForgetTakenSql};
  sqlite3_stmt*& pStmt = m_statements[nWhich];
  if (pStmt == nullptr) sqlite3_prepare_v3(m_pDb, kSql[nWhich], -1, SQLITE_PREPARE_PERSISTENT, &pStmt, nullptr);
  return pStmt;
}

int MsgStoreDisk::Run(int nWhich, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* pStmt = Prepared(nWhich);
  if (pStmt == nullptr) return sqlite3_errcode(m_pDb);
  if (bind) bind(pStmt);
  int rc = sqlite3_step(pStmt);
  sqlite3_reset(pStmt);
  sqlite3_clear_bindings(pStmt);
  return rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(m_pDb);
}

void MsgStoreDisk::LogWriteFailed(const char* pszStep, int rc, const char* pszMessage) {
  TraceLog_Printf(TRACE_LEVEL_ERROR, kWriteFunc, false, true, "%s: %s failed (rc=%d, %s), nothing written", kFileName,
                  pszStep, rc, pszMessage);
}

void MsgStoreDisk::LogNotOpen() {
  TraceLog_Printf(TRACE_LEVEL_ERROR, kWriteFunc, false, true, "%s is not open, nothing written", kFileName);
}

bool MsgStoreDisk::Write(const MsgStoreChange& change) {
  if (m_pDb == nullptr) {
    LogNotOpen();
    return false;
  }
  const char* pszStep = "BEGIN IMMEDIATE";
  int rc = Run(kBegin, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < change.emptied.size(); ++i) {
    pszStep = "DELETE";
    rc = Run(kDelete, [&](sqlite3_stmt* p) { sqlite3_bind_int(p, 1, change.emptied[i]); });
  }
  if (rc == SQLITE_OK && change.nFilled >= 0 && change.pFilled != nullptr) {
    pszStep = "INSERT INTO slots";
    const SmsMsg& msg = *change.pFilled;
    const coding::Bytes address = UnitsToBlob(msg.m_strAddress);
    const coding::Bytes text = UnitsToBlob(msg.m_strText);
    rc = Run(kInsert, [&](sqlite3_stmt* p) {
      static const char kEmpty = 0;
      // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
      auto bindBlob = [p](int nIndex, const void* pData, int nSize) {
        sqlite3_bind_blob(p, nIndex, nSize > 0 ? pData : &kEmpty, nSize, SQLITE_STATIC);
      };
      sqlite3_bind_int(p, 1, change.nFilled);
      sqlite3_bind_int(p, 2, change.bWaitingSegment ? 1 : 0);
      sqlite3_bind_int64(p, 3, change.llStoredAt);
      sqlite3_bind_int(p, 4, msg.m_nDstPort);
      sqlite3_bind_int(p, 5, msg.m_nSrcPort);
      sqlite3_bind_int(p, 6, msg.m_wRefNum);
      sqlite3_bind_int(p, 7, msg.m_cRefNumBits);
      sqlite3_bind_int(p, 8, msg.m_cMaxNum);
      sqlite3_bind_int(p, 9, msg.m_cSeqNum);
      sqlite3_bind_int64(p, 10, msg.m_llTimestamp);
      bindBlob(11, address.data(), static_cast<int>(address.size()));
      sqlite3_bind_int(p, 12, msg.m_bIsBinary ? 1 : 0);
      bindBlob(13, text.data(), static_cast<int>(text.size()));
      bindBlob(14, msg.m_binData.GetBuffer(), msg.m_binData.GetSize());
    });
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < change.recorded.size(); ++i) {
    pszStep = "INSERT INTO recorded_timestamps";
    rc = Run(kRecord, [&](sqlite3_stmt* p) {
      sqlite3_bind_int64(p, 1, change.recorded[i]);
      sqlite3_bind_int64(p, 2, change.llRecordedAt);
    });
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < change.taken.size(); ++i) {
    pszStep = "INSERT INTO taken_messages";
    rc = Run(kTake, [&](sqlite3_stmt* p) {
      sqlite3_bind_int64(p, 1, static_cast<sqlite3_int64>(change.taken[i]));
      sqlite3_bind_int64(p, 2, change.llRecordedAt);
    });
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < change.forgotten.size(); ++i) {
    pszStep = "DELETE FROM recorded_timestamps";
    rc = Run(kForget, [&](sqlite3_stmt* p) { sqlite3_bind_int64(p, 1, change.forgotten[i]); });
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < change.forgottenTaken.size(); ++i) {
    pszStep = "DELETE FROM taken_messages";
    rc = Run(kForgetTaken,
             [&](sqlite3_stmt* p) { sqlite3_bind_int64(p, 1, static_cast<sqlite3_int64>(change.forgottenTaken[i])); });
  }
  if (rc == SQLITE_OK) {
    pszStep = "COMMIT";
    rc = Run(kCommit, nullptr);
  }
  if (rc == SQLITE_OK) return true;
  // The message before the rollback, which would replace it.
  const std::string strMessage = sqlite3_errmsg(m_pDb);
  if (sqlite3_get_autocommit(m_pDb) == 0) sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
  LogWriteFailed(pszStep, rc, strMessage.c_str());
  return false;
}

// ---- the summary ------------------------------------------------------------------

bool ReadMsgStoreContents(const std::string& strPath, bool* pbExists, MsgStoreContents* pContents,
                          std::string* pstrError) {
  *pbExists = false;
  *pContents = MsgStoreContents{};
  if (strPath.empty()) {
    *pstrError = "no device root";
    return false;
  }
  struct stat st;
  if (::lstat(strPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *pstrError = std::string("lstat failed: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *pstrError = "not a regular file";
    return false;
  }
  *pbExists = true;
  sqlite3* pDb = OpenFile(strPath, SQLITE_OPEN_READONLY, pstrError);
  if (pDb == nullptr) return false;
  sqlite3_extended_result_codes(pDb, 1);
  sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
  const bool bRead = ReadAll(pDb, pContents, pstrError) == ReadResult::kGood;
  sqlite3_close_v2(pDb);
  if (!bRead) *pContents = MsgStoreContents{};
  return bRead;
}

bool ReadMsgStoreSummary(const std::string& strPath, MsgStoreSummary* pSummary, std::string* pstrError) {
  *pSummary = MsgStoreSummary{};
  MsgStoreContents contents;
  if (!ReadMsgStoreContents(strPath, &pSummary->bExists, &contents, pstrError)) return false;
  for (const StoredSlot& slot : contents.slots) {
    (slot.bWaitingSegment ? pSummary->segmentPorts : pSummary->messagePorts).push_back(slot.msg.m_nDstPort);
  }
  return true;
}
