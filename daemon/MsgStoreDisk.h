// The message store's disk form: store.db in the device root, an SQLite
// database in WAL mode into which the store (daemon/MsgStore.h) writes each
// of its changes as one transaction before the change becomes visible, and
// from which a restarted daemon fills its store before its server listens.
// What survives a restart: the stored messages and waiting segments at their
// slot indexes, and the recorded time stamps. Listeners are not kept.
//
// The file format is defined here and nowhere else (schema version in
// PRAGMA user_version):
//   slots(slot PRIMARY KEY 0..511, waiting 0|1, stored_at ms since 1970,
//         dst_port, src_port, ref_num, ref_bits, max_num, seq_num,
//         timestamp, address BLOB, binary 0|1, text BLOB, data BLOB)
//   recorded_timestamps(timestamp PRIMARY KEY)
// address and text hold UTF-16LE units; data the bytes of a binary message.
//
// Durability: synchronous=NORMAL keeps every committed change across a crash
// of the daemon; synchronous=FULL (the setting MessageStoreSyncFull) also
// across a power loss, at the price of a sync per change.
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
#include <vector>

#include "daemon/MsgStore.h"
#include "platform/win_types.h"

struct sqlite3;
struct sqlite3_stmt;

// One slot as the disk form holds it.
struct StoredSlot {
  int nSlot = -1;
  bool bWaitingSegment = false;
  LONGLONG llStoredAt = 0;  // wall-clock ms since 1970 when it was stored
  SmsMsg msg;
};

// What a store.db held: its slots in index order (each once, within
// 0..511) and its recorded time stamps.
struct MsgStoreContents {
  std::vector<StoredSlot> slots;
  std::vector<LONGLONG> recorded;
};

// One change of the store, written as one transaction: the slots emptied,
// then at most one slot filled, and the time stamps recorded.
struct MsgStoreChange {
  std::vector<int> emptied;
  int nFilled = -1;  // -1: none
  const SmsMsg* pFilled = nullptr;
  bool bWaitingSegment = false;
  LONGLONG llStoredAt = 0;
  std::vector<LONGLONG> recorded;
};

class MsgStoreDisk {
 public:
  static constexpr int kSchemaVersion = 1;
  static constexpr const char* kFileName = "store.db";

  // Opens the store file at strPath (creating it when missing, never through
  // a symbolic link) and reads what it holds into *pContents. A file that
  // cannot be read is moved aside as described above. When no store file can
  // be opened or made at all (a read-only or full disk, a file locked by
  // another process), an ERROR line says so, *pContents is empty and the
  // object refuses every write, so that nothing is kept that a restart
  // would not find.
  static std::unique_ptr<MsgStoreDisk> Open(const std::string& strPath, bool bSyncFull, MsgStoreContents* pContents);

  MsgStoreDisk(const MsgStoreDisk&) = delete;
  MsgStoreDisk& operator=(const MsgStoreDisk&) = delete;
  ~MsgStoreDisk();

  // Writes the change as one transaction. False, with an ERROR line under
  // "MsgStoreDisk::Write", when it could not be committed (a full or
  // read-only disk, an I/O error): nothing of it is then on disk.
  bool Write(const MsgStoreChange& change);

 private:
  enum { kBegin, kCommit, kDelete, kInsert, kRecord, kStatementCount };

  explicit MsgStoreDisk(sqlite3* pDb) : m_pDb(pDb) {}
  // The statement, prepared on first use and kept; null when that fails.
  sqlite3_stmt* Prepared(int nWhich);
  // Binds and steps one of them; SQLITE_OK when it is done, else the error.
  int Run(int nWhich, const std::function<void(sqlite3_stmt*)>& bind);

  sqlite3* m_pDb;  // null: nothing could be opened
  sqlite3_stmt* m_statements[kStatementCount] = {};
};

// The settings under HKCU\Software\Ostrid that shape the message store, read
// once at start-up (REG_DWORD each):
//   MessageStoreOnDisk                 0: memory only, as before; else (and
//                                      when absent) written through to
//                                      store.db
//   MessageStoreSyncFull               1: each change synced (power loss);
//                                      else (absent) crash-safe only
//   MessageStoreSegmentMaxAgeSeconds   when the store is full, a waiting
//                                      segment older than this gives its slot
//                                      to a new message; absent: 259200
//                                      (three days); 0: never
inline constexpr const WCHAR* kSettingMessageStoreOnDisk = u"MessageStoreOnDisk";
inline constexpr const WCHAR* kSettingMessageStoreSyncFull = u"MessageStoreSyncFull";
inline constexpr const WCHAR* kSettingMessageStoreSegmentMaxAge = u"MessageStoreSegmentMaxAgeSeconds";
inline constexpr DWORD kDefaultSegmentMaxAgeSeconds = 3 * 24 * 60 * 60;

// The daemon's start-up step: reads the settings above, sets the store's
// policy and, unless the disk store is off, opens <device root>/store.db and
// restores the store from it. REQUIRES: the store is empty and not yet
// shared (before the IPC server starts and the radio is registered).
void LoadMsgStore(MsgStore& store);

// What a store.db holds, for `ostrid daemon status`.
struct MsgStoreSummary {
  bool bExists = false;           // store.db is there
  std::vector<INT> messagePorts;  // the destination port of each stored message, in slot order
  std::vector<INT> segmentPorts;  // the same for each waiting segment
};

// Reads the summary of the store file at strPath (empty: <device root>/
// store.db) without changing it: opened read-only, never created, also while
// the daemon is stopped. True when it was read or is absent (bExists false);
// false with *pstrError when it cannot be read.
bool ReadMsgStoreSummary(const std::string& strPath, MsgStoreSummary* pSummary, std::string* pstrError);

// The path of the device's store file, or "" when the device root is
// unavailable.
std::string MsgStorePath();
