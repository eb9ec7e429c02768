// Where the message store (daemon/MsgStore.h) keeps what must outlive the
// daemon: the interface its backends implement, and the records that pass
// between the store and a backend.
//
// The store hands each of its changes to its backend before the change is
// made in memory, and fills itself at start-up with the contents its backend
// held. The backends:
//   MsgStoreDisk     store.db in the device root (daemon/MsgStoreDisk.h)
//   MsgStoreMemory   in memory only: a restart starts empty
//                    (daemon/MsgStoreMemory.h)
//   MsgStoreFailing  in memory, refusing writes on request as a full disk
//                    or an unopened store.db does, for tests
//                    (daemon/MsgStoreFailing.h)
// Which one the daemon uses is chosen at start-up (daemon/MsgStoreStartup.h).
//
// A backend is called only with the store's lock held, so one change at a
// time; a lock of its own is a leaf: taken after the store's, never with
// another held inside it.
#pragma once

#include <vector>

#include "daemon/MsgStore.h"
#include "platform/win_types.h"

// One slot as a backend holds it.
struct StoredSlot {
  int nSlot = -1;
  bool bWaitingSegment = false;
  LONGLONG llStoredAt = 0;  // wall-clock ms since 1970 when it was stored
  SmsMsg msg;
};

// What a backend held: its slots in index order (each once, within 0..511)
// and its recorded time stamps.
struct MsgStoreContents {
  std::vector<StoredSlot> slots;
  std::vector<LONGLONG> recorded;
};

// One change of the store, kept as one unit: the slots emptied, then at most
// one slot filled, and the time stamps recorded.
struct MsgStoreChange {
  std::vector<int> emptied;
  int nFilled = -1;                 // -1: none
  const SmsMsg* pFilled = nullptr;  // null: the filled slot holds no SmsMsg and is not kept
  bool bWaitingSegment = false;
  LONGLONG llStoredAt = 0;
  std::vector<LONGLONG> recorded;
};

class MsgStoreBackend {
 public:
  MsgStoreBackend() = default;
  MsgStoreBackend(const MsgStoreBackend&) = delete;
  MsgStoreBackend& operator=(const MsgStoreBackend&) = delete;
  virtual ~MsgStoreBackend();

  // Keeps the change as one unit: all of it or, on false, nothing of it
  // (with an ERROR line saying why). Emptying an empty slot and recording a
  // recorded time stamp are no changes; filling a filled slot replaces it.
  virtual bool Write(const MsgStoreChange& change) = 0;
};
