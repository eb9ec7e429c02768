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

#include <cstdint>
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

// A record with the wall-clock time (ms since 1970) it was made at; 0: not
// known (a store written before such times were kept), taken as "now" when
// the store is filled.
template <class Value>
struct Dated {
  Value value{};
  LONGLONG llAt = 0;
  bool operator==(const Dated&) const = default;
};

// What a backend held: its slots in index order (each once, within 0..511),
// its recorded time stamps and the keys of the messages it took
// (MsgStore::AddOnce), each with when it was recorded.
struct MsgStoreContents {
  std::vector<StoredSlot> slots;
  std::vector<LONGLONG> recorded;
  // When each of `recorded` was recorded, in the same order; shorter (or
  // empty): the rest are not known.
  std::vector<LONGLONG> recordedAt;
  std::vector<Dated<std::uint64_t>> taken;
};

// One change of the store, kept as one unit: the slots emptied, then at most
// one slot filled, the time stamps and keys recorded (at llRecordedAt), and
// those forgotten (aged out).
struct MsgStoreChange {
  std::vector<int> emptied;
  int nFilled = -1;                 // -1: none
  const SmsMsg* pFilled = nullptr;  // null: the filled slot holds no SmsMsg and is not kept
  bool bWaitingSegment = false;
  LONGLONG llStoredAt = 0;
  std::vector<LONGLONG> recorded;
  std::vector<std::uint64_t> taken;
  LONGLONG llRecordedAt = 0;
  std::vector<LONGLONG> forgotten;
  std::vector<std::uint64_t> forgottenTaken;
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

  // Whether a write can be kept now, asked before each change. A backend
  // whose file could not be opened for writing tries again here (at most
  // once per its pause) and answers false, without a line, until it can;
  // when it then finds what the file holds and had not read it at start-up,
  // *pLate receives that (else it is left as it is). The default: true.
  virtual bool Ready(MsgStoreContents* pLate);
};
