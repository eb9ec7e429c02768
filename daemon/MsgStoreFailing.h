// A message store backend for tests that fails as store.db fails: it keeps
// what it is given in memory (as MsgStoreMemory), and while a failure is set
// it refuses every write, keeping nothing of it, with the very ERROR line
// the disk backend logs in that case. A test so sees the store, the daemon's
// log lines and its replies on a full disk without mounting one.
#pragma once

#include <atomic>

#include "daemon/MsgStoreMemory.h"

class MsgStoreFailing : public MsgStoreMemory {
 public:
  enum class Failure {
    kNone,      // writes are kept
    kDiskFull,  // as store.db on a full disk: its COMMIT fails with SQLITE_FULL
    kNotOpen,   // as a store.db that could not be opened for writing at
                // start-up (a read-only disk, a file locked by another
                // process): not ready, without a line
  };

  using MsgStoreMemory::MsgStoreMemory;

  // Sets the failure of the writes to come; any thread.
  void SetFailure(Failure failure) { m_failure.store(failure); }

  // Keeps the change unless a failure is set; then false with its line.
  bool Write(const MsgStoreChange& change) override;
  // False while kNotOpen is set.
  bool Ready(MsgStoreContents* pLate) override;

 private:
  std::atomic<Failure> m_failure{Failure::kNone};
};
