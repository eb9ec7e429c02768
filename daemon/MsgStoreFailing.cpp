// The failing message store backend for tests.
#include "daemon/MsgStoreFailing.h"

#include <sqlite3.h>

#include "daemon/MsgStoreDisk.h"

bool MsgStoreFailing::Write(const MsgStoreChange& change) {
  switch (m_failure.load()) {
    case Failure::kNone: return MsgStoreMemory::Write(change);
    case Failure::kDiskFull:
      // Writing to the WAL is what fails on a full disk, at the commit.
      MsgStoreDisk::LogWriteFailed("COMMIT", SQLITE_FULL, sqlite3_errstr(SQLITE_FULL));
      return false;
    case Failure::kNotOpen: MsgStoreDisk::LogNotOpen(); return false;
  }
  return false;
}

bool MsgStoreFailing::Ready(MsgStoreContents* /*pLate*/) { return m_failure.load() != Failure::kNotOpen; }
