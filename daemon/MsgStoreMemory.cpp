// The message store's backend in memory.
#include "daemon/MsgStoreMemory.h"

MsgStoreMemory::MsgStoreMemory(const MsgStoreContents& contents) {
  platform::ScopedLock<platform::Mutex> lock(&m_mutex);
  for (const StoredSlot& slot : contents.slots) m_slots[slot.nSlot] = slot;
  m_recorded.insert(contents.recorded.begin(), contents.recorded.end());
}

bool MsgStoreMemory::Write(const MsgStoreChange& change) {
  platform::ScopedLock<platform::Mutex> lock(&m_mutex);
  for (int nSlot : change.emptied) m_slots.erase(nSlot);
  if (change.nFilled >= 0 && change.pFilled != nullptr) {
    StoredSlot& slot = m_slots[change.nFilled];
    slot.nSlot = change.nFilled;
    slot.bWaitingSegment = change.bWaitingSegment;
    slot.llStoredAt = change.llStoredAt;
    slot.msg = *change.pFilled;
  }
  m_recorded.insert(change.recorded.begin(), change.recorded.end());
  return true;
}

MsgStoreContents MsgStoreMemory::Contents() const {
  platform::ScopedLock<platform::Mutex> lock(&m_mutex);
  MsgStoreContents contents;
  for (const auto& [nSlot, slot] : m_slots) contents.slots.push_back(slot);
  contents.recorded.assign(m_recorded.begin(), m_recorded.end());
  return contents;
}
