// The message store's disk backend: store.db in the device root, an SQLite
// database in WAL mode into which the store (daemon/MsgStore.h) writes each
// of its changes as one transaction before the change becomes visible, and
// from which a restarted daemon fills its store before its server listens.
// What survives a restart: the stored messages and waiting segments at their
// slot indexes, and the recorded time stamps. Listeners are not kept.
//
// The file format is defined here and nowhere else (schema version in
// PRAGMA user_version), and read by one reader, which both the opening and
// the read-only summary use:
//   slots(slot PRIMARY KEY 0..511, waiting 0|1, stored_at ms since 1970,
//         dst_port, src_port, ref_num, ref_bits, max_num, seq_num,
//         timestamp, address BLOB, binary 0|1, text BLOB, data BLOB)
//   recorded_timestamps(timestamp PRIMARY KEY, recorded_at ms since 1970)
//   taken_messages(key PRIMARY KEY, taken_at ms since 1970)
// (Version 1 had no recorded_at and no taken_messages; it is upgraded when
// opened for writing, its records counting as recorded then.)
// address and text hold UTF-16LE units; data the bytes of a binary message.
//
// Durability: synchronous=NORMAL keeps every committed change across a crash
// of the daemon; synchronous=FULL also across a power loss, at the price of
// a sync per change.
//
// Bad data never stops the daemon: a store.db that cannot be read (not a
// database, corrupt, another schema, a row that does not decode, not a
// regular file) is moved aside as store.db.bad-YYYYMMDDTHHMMSSZ (with its
// -wal file beside it), one ERROR line says so, and a fresh store.db starts
// with what could be read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/MsgStoreBackend.h"
#include "platform/win_types.h"

struct sqlite3;
struct sqlite3_stmt;

// How often a store file that could not be opened for writing is tried
// again, and the steady clock (ms) that counts it (null: the system's).
struct MsgStoreRetry {
  LONGLONG llPauseMs = 5000;
  std::function<LONGLONG()> now;
};

class MsgStoreDisk : public MsgStoreBackend {
 public:
  using RetryOptions = MsgStoreRetry;

 public:
  static constexpr int kSchemaVersion = 2;
  static constexpr const char* kFileName = "store.db";

  // Opens the store file at strPath (creating it when missing, never through
  // a symbolic link) and reads what it holds into *pContents. A file that
  // cannot be read is moved aside as described above. When no store file can
  // be opened for writing (a read-only or full disk, a file locked by
  // another process, no permission), one ERROR line says so (the file, the
  // error, what to do) and the object is not Ready: every write is refused,
  // so that nothing is kept that a restart would not find. A file that could
  // be read is loaded all the same (*pContents). Ready tries the file again.
  static std::unique_ptr<MsgStoreDisk> Open(const std::string& strPath, bool bSyncFull, MsgStoreContents* pContents,
                                            const RetryOptions& retry = {});

  // True while the file is open for writing. Else, once the pause since the
  // last try has passed, tries to open it again (an INFO line when that
  // succeeds); what the file holds goes to *pLate when it had not been read
  // at start-up.
  bool Ready(MsgStoreContents* pLate) override;

  ~MsgStoreDisk() override;

  // Writes the change as one transaction. False, with an ERROR line under
  // "MsgStoreDisk::Write", when it could not be committed (a full or
  // read-only disk, an I/O error): nothing of it is then on disk.
  bool Write(const MsgStoreChange& change) override;

  // The ERROR lines of Write: the step that failed with SQLite's result code
  // and its message; a store.db that is not open.
  static void LogWriteFailed(const char* pszStep, int rc, const char* pszMessage);
  static void LogNotOpen();

 private:
  enum { kBegin, kCommit, kDelete, kInsert, kRecord, kForget, kTake, kForgetTaken, kStatementCount };

  MsgStoreDisk(std::string strPath, bool bSyncFull, RetryOptions retry)
      : m_pDb(nullptr), m_strPath(std::move(strPath)), m_bSyncFull(bSyncFull), m_retry(std::move(retry)) {}
  // Opens (or creates) the file for writing, reading what it holds into
  // *pContents (*pbLoaded: it was read). False with the problem when it
  // cannot be opened for writing.
  bool OpenFromDisk(MsgStoreContents* pContents, std::string* pstrProblem, bool* pbLoaded);
  LONGLONG SteadyNow() const;
  // The statement, prepared on first use and kept; null when that fails.
  sqlite3_stmt* Prepared(int nWhich);
  // Binds and steps one of them; SQLITE_OK when it is done, else the error.
  int Run(int nWhich, const std::function<void(sqlite3_stmt*)>& bind);

  sqlite3* m_pDb;  // null: not open for writing
  const std::string m_strPath;
  const bool m_bSyncFull;
  const RetryOptions m_retry;
  bool m_bLoaded = false;    // what the file holds has been read
  LONGLONG m_llLastTry = 0;  // SteadyNow of the last try to open it
  sqlite3_stmt* m_statements[kStatementCount] = {};
};

// Reads every slot of the store file at strPath without changing it, by the
// same reader and checks as the daemon's opening: opened read-only, never
// created, also while the daemon runs (a WAL reader) or is stopped. True when
// it was read (*pbExists true) or is absent (*pbExists false, *pContents
// empty); false with *pstrError when it cannot be read (*pContents empty).
bool ReadMsgStoreContents(const std::string& strPath, bool* pbExists, MsgStoreContents* pContents,
                          std::string* pstrError);

// What a store.db holds, for `ostrid daemon status`.
struct MsgStoreSummary {
  bool bExists = false;           // store.db is there
  std::vector<INT> messagePorts;  // the destination port of each stored message, in slot order
  std::vector<INT> segmentPorts;  // the same for each waiting segment
};

// Reads the summary of the store file at strPath without changing it:
// opened read-only, never created, also while the daemon runs or is
// stopped. True when it was read or is absent (bExists false); false with
// *pstrError when it cannot be read, as the daemon's opening would find
// (the same checks: integrity, schema version, every row decoding).
bool ReadMsgStoreSummary(const std::string& strPath, MsgStoreSummary* pSummary, std::string* pstrError);
