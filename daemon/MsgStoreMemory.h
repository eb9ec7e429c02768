// The message store's backend in memory: it keeps the slots and the
// recorded time stamps (and the keys of the messages taken) as store.db would, in the daemon's own memory, so a
// restart of the daemon starts empty. The daemon uses it when the store is
// not on disk (MessageStoreOnDisk 0); a test restores a second store from
// Contents() to see what a restart would find.
#pragma once

#include <cstdint>
#include <map>

#include "daemon/MsgStoreBackend.h"
#include "platform/annotated_mutex.h"

class MsgStoreMemory : public MsgStoreBackend {
 public:
  // Holding what `contents` holds (the slots within 0..511, each once).
  explicit MsgStoreMemory(const MsgStoreContents& contents = {});

  // Keeps the change; never fails.
  bool Write(const MsgStoreChange& change) override;

  // What it holds: what a store restored from it would find.
  MsgStoreContents Contents() const;

 private:
  mutable platform::Mutex m_mutex;
  std::map<int, StoredSlot> m_slots OSTRID_GUARDED_BY(m_mutex);
  std::map<LONGLONG, LONGLONG> m_recorded OSTRID_GUARDED_BY(m_mutex);  // time stamp -> recorded at
  std::map<std::uint64_t, LONGLONG> m_taken OSTRID_GUARDED_BY(m_mutex);
};
