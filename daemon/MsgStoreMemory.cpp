// The message store's backend in memory.
#include "daemon/MsgStoreMemory.h"

MsgStoreMemory::MsgStoreMemory(const MsgStoreContents& contents) {
  platform::ScopedLock<platform::Mutex> lock(&m_mutex);
  for (const StoredSlot& slot : contents.slots) m_slots[slot.nSlot] = slot;
  for (std::size_t i = 0; i < contents.recorded.size(); ++i) {
    m_recorded[contents.recorded[i]] = i < contents.recordedAt.size() ? contents.recordedAt[i] : 0;
  }
  for (const Dated<std::uint64_t>& key : contents.taken) m_taken[key.value] = key.llAt;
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
  for (LONGLONG ll : change.recorded) m_recorded[ll] = change.llRecordedAt;
  for (std::uint64_t key : change.taken) m_taken[key] = change.llRecordedAt;
  for (LONGLONG ll : change.forgotten) m_recorded.erase(ll);
  for (std::uint64_t key : change.forgottenTaken) m_taken.erase(key);
  return true;
}

MsgStoreContents MsgStoreMemory::Contents() const {
  platform::ScopedLock<platform::Mutex> lock(&m_mutex);
  MsgStoreContents contents;
  for (const auto& [nSlot, slot] : m_slots) contents.slots.push_back(slot);
  for (const auto& [ll, llAt] : m_recorded) {
    contents.recorded.push_back(ll);
    contents.recordedAt.push_back(llAt);
  }
  for (const auto& [key, llAt] : m_taken) contents.taken.push_back({key, llAt});
  return contents;
}
