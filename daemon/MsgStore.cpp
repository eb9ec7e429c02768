// The message store, its reassembly of concatenated SMS and the message
// record.
#include "daemon/MsgStore.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/MsgStoreBackend.h"
#include "daemon/MsgStoreMemory.h"
#include "utils/WString.h"

GenericMsg::~GenericMsg() = default;

SmsMsg::~SmsMsg() = default;

void SmsMsg::GetPayloadBytes(ByteArray& out) const {
  out.Resize(0);
  if (m_bIsBinary) {
    out.Assign(m_binData);
    return;
  }
  if (m_strText.empty()) return;
  // The UTF-8 text ends at its first zero byte, so a U+0000 cuts it there.
  char* pszUtf8 = WideToUtf8(m_strText.data(), static_cast<int>(m_strText.size()));
  if (pszUtf8 == nullptr) throw std::bad_alloc();
  std::string strUtf8(pszUtf8);
  std::free(pszUtf8);
  out.Append(strUtf8.data(), static_cast<int>(strUtf8.size()));
}

void SmsMsg::ClearPayload() {
  if (m_bIsBinary) {
    m_binData.Resize(0);
  } else {
    m_strText.clear();
  }
}

void SmsMsg::AppendPayload(const SmsMsg& other) {
  if (m_bIsBinary) {
    m_binData.Append(other.m_binData.GetBuffer(), other.m_binData.GetSize());
  } else {
    m_strText += other.m_strText;
  }
}

bool SmsMsg::IsSameConcatenatedMsg(const SmsMsg& other) const {
  return m_nDstPort == other.m_nDstPort && m_nSrcPort == other.m_nSrcPort && m_wRefNum == other.m_wRefNum &&
         m_cRefNumBits == other.m_cRefNumBits && m_cMaxNum == other.m_cMaxNum && m_strAddress == other.m_strAddress &&
         m_bIsBinary == other.m_bIsBinary;
}

MsgStore::MsgStore() : m_pBackend(std::make_unique<MsgStoreMemory>()) {}

MsgStore::~MsgStore() = default;

void MsgStore::SetPolicy(MsgStorePolicy policy) { m_policy = std::move(policy); }

void MsgStore::Restore(MsgStoreContents contents, std::unique_ptr<MsgStoreBackend> pBackend) {
  if (pBackend == nullptr) pBackend = std::make_unique<MsgStoreMemory>(contents);
  Guard guard(*this);
  const LONGLONG llNow = Now();
  for (StoredSlot& slot : contents.slots) {
    FillSlot(slot.nSlot, std::make_unique<SmsMsg>(std::move(slot.msg)), slot.bWaitingSegment, slot.llStoredAt);
  }
  for (std::size_t i = 0; i < contents.recorded.size(); ++i) {
    const LONGLONG llAt = i < contents.recordedAt.size() && contents.recordedAt[i] != 0 ? contents.recordedAt[i]
                                                                                        : llNow;
    m_recordedTimestamps.Insert(contents.recorded[i], llAt);
  }
  for (const Dated<std::uint64_t>& key : contents.taken) m_taken.Insert(key.value, key.llAt != 0 ? key.llAt : llNow);
  m_pBackend = std::move(pBackend);
  // What aged out while the daemon was away goes with the next change.
  MsgStoreChange forgotten;
  PruneRecords(&forgotten);
  m_pendingForgotten = std::move(forgotten.forgotten);
  m_pendingForgottenTaken = std::move(forgotten.forgottenTaken);
}

LONGLONG MsgStore::OldestKept() const {
  if (m_policy.llRecordedMaxAgeMs <= 0) return std::numeric_limits<LONGLONG>::min();
  return Now() - m_policy.llRecordedMaxAgeMs;
}

void MsgStore::PruneRecords(MsgStoreChange* pChange) {
  const LONGLONG llOldest = OldestKept();
  m_recordedTimestamps.Prune(m_policy.nRecordedMax, llOldest, &pChange->forgotten);
  m_taken.Prune(m_policy.nRecordedMax, llOldest, &pChange->forgottenTaken);
}

bool MsgStore::BackendReady() {
  MsgStoreContents late;
  if (!m_pBackend->Ready(&late)) return false;
  // A store file that could not be read at start-up and now can: what it
  // holds fills the slots that are still empty (none could be filled since).
  const LONGLONG llNow = Now();
  for (StoredSlot& slot : late.slots) {
    if (m_slots[slot.nSlot].pMsg != nullptr) continue;
    FillSlot(slot.nSlot, std::make_unique<SmsMsg>(std::move(slot.msg)), slot.bWaitingSegment, slot.llStoredAt);
  }
  for (std::size_t i = 0; i < late.recorded.size(); ++i) {
    const LONGLONG llAt = i < late.recordedAt.size() && late.recordedAt[i] != 0 ? late.recordedAt[i] : llNow;
    if (!m_recordedTimestamps.Contains(late.recorded[i], std::numeric_limits<LONGLONG>::min())) {
      m_recordedTimestamps.Insert(late.recorded[i], llAt);
    }
  }
  for (const Dated<std::uint64_t>& key : late.taken) {
    if (!m_taken.Contains(key.value, std::numeric_limits<LONGLONG>::min())) {
      m_taken.Insert(key.value, key.llAt != 0 ? key.llAt : llNow);
    }
  }
  return true;
}

LONGLONG MsgStore::Now() const {
  if (m_policy.now) return m_policy.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void MsgStore::CheckIndex(INT msgIndex) {
  if (msgIndex < 0 || msgIndex >= kSlotCount) {
    throw IllegalArgumentException(u"msgIndex out of bound", E_INVALIDARG);
  }
}

namespace {

template <class Key>
void IndexAdd(std::map<Key, std::set<int>>& index, Key key, int i) {
  index[key].insert(i);
}

template <class Key>
void IndexRemove(std::map<Key, std::set<int>>& index, Key key, int i) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(i);
  if (it->second.empty()) index.erase(it);
}

template <class Key>
int IndexLowest(const std::map<Key, std::set<int>>& index, Key key) {
  auto it = index.find(key);
  return it == index.end() ? -1 : *it->second.begin();
}

}  // namespace

void MsgStore::FillSlot(int i, std::unique_ptr<GenericMsg> pMsg, bool bWaitingSegment, LONGLONG llStoredAt) {
  m_slots[i].pMsg = std::move(pMsg);
  m_slots[i].bWaitingSegment = bWaitingSegment;
  m_slots[i].llStoredAt = llStoredAt;
  if (const SmsMsg* pWhole = WholeSmsMsgAt(i)) {
    IndexAdd(m_wholeByPort, pWhole->m_nDstPort, i);
    IndexAdd(m_wholeByTimestamp, pWhole->m_llTimestamp, i);
    m_nWholeSmsMsgs.fetch_add(1, std::memory_order_release);
  }
}

std::unique_ptr<GenericMsg> MsgStore::EmptySlot(int i) {
  if (const SmsMsg* pWhole = WholeSmsMsgAt(i)) {
    IndexRemove(m_wholeByPort, pWhole->m_nDstPort, i);
    IndexRemove(m_wholeByTimestamp, pWhole->m_llTimestamp, i);
    m_nWholeSmsMsgs.fetch_sub(1, std::memory_order_release);
  }
  m_slots[i].bWaitingSegment = false;
  m_slots[i].llStoredAt = 0;
  return std::move(m_slots[i].pMsg);
}

bool MsgStore::WriteThrough(MsgStoreChange change) {
  if (!BackendReady()) return false;
  for (int i : m_pendingRemovals) change.emptied.push_back(i);
  for (LONGLONG ll : m_pendingRecords) change.recorded.push_back(ll);
  for (LONGLONG ll : m_pendingForgotten) change.forgotten.push_back(ll);
  for (std::uint64_t key : m_pendingForgottenTaken) change.forgottenTaken.push_back(key);
  if (change.llRecordedAt == 0) change.llRecordedAt = Now();
  if (!m_pBackend->Write(change)) return false;
  m_pendingRemovals.clear();
  m_pendingRecords.clear();
  m_pendingForgotten.clear();
  m_pendingForgottenTaken.clear();
  return true;
}

void MsgStore::WriteOrKeep(MsgStoreChange change) {
  if (WriteThrough(change)) return;
  for (int i : change.emptied) {
    if (std::find(m_pendingRemovals.begin(), m_pendingRemovals.end(), i) == m_pendingRemovals.end()) {
      m_pendingRemovals.push_back(i);
    }
  }
  for (LONGLONG ll : change.recorded) m_pendingRecords.push_back(ll);
  for (LONGLONG ll : change.forgotten) m_pendingForgotten.push_back(ll);
  for (std::uint64_t key : change.forgottenTaken) m_pendingForgottenTaken.push_back(key);
}

int MsgStore::ChooseSlot(const std::vector<int>& freed, bool bWaitingSegment, int* pnGivenUp) const {
  *pnGivenUp = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    if (m_slots[i].pMsg == nullptr || std::find(freed.begin(), freed.end(), i) != freed.end()) return i;
  }
  const LONGLONG llNow = Now();
  // A young part gives its slot to a whole message only while parts hold a
  // quarter of the store or more: then they are what fills it. A store full
  // of whole messages the VM has not read refuses (the network tries again)
  // rather than give up a part it took, which would lose its message.
  const auto nWaiting = std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.bWaitingSegment; });
  const bool bPartsFillIt = nWaiting >= kSlotCount / 4;
  for (int i = 0; i < kSlotCount; ++i) {
    const Slot& slot = m_slots[i];
    if (!slot.bWaitingSegment) continue;
    // Past its age (a time stored in the future, the clock set back, is not
    // old), any message may take its slot; else only a whole message.
    const bool bOld = m_policy.llSegmentMaxAgeMs > 0 && slot.llStoredAt <= llNow &&
                      llNow - slot.llStoredAt > m_policy.llSegmentMaxAgeMs;
    if (!bOld && (bWaitingSegment || !bPartsFillIt)) continue;
    if (*pnGivenUp < 0 || slot.llStoredAt < m_slots[*pnGivenUp].llStoredAt) *pnGivenUp = i;
  }
  return *pnGivenUp;
}

int MsgStore::StoreNew(std::unique_ptr<GenericMsg>& pMsg, const std::vector<int>& freed, bool bWaitingSegment,
                       const std::uint64_t* pKey, const char* pszFunction, MsgStoreRefusal* pRefusal) {
  // A store that cannot be written refuses before it gives anything up.
  if (!BackendReady()) {
    *pRefusal = MsgStoreRefusal::kNotWritten;
    return -1;
  }
  int nGivenUp = -1;
  const int nSlot = ChooseSlot(freed, bWaitingSegment, &nGivenUp);
  if (nSlot < 0) {
    *pRefusal = MsgStoreRefusal::kFull;
    return -1;
  }
  const LONGLONG llStoredAt = Now();
  MsgStoreChange change;
  change.emptied = freed;
  if (nGivenUp >= 0) change.emptied.push_back(nGivenUp);
  change.nFilled = nSlot;
  change.pFilled = dynamic_cast<const SmsMsg*>(pMsg.get());
  change.bWaitingSegment = bWaitingSegment;
  change.llStoredAt = llStoredAt;
  change.llRecordedAt = llStoredAt;
  if (pKey != nullptr) {
    change.taken.push_back(*pKey);
    m_taken.Insert(*pKey, llStoredAt);
    PruneRecords(&change);
  }
  if (!WriteThrough(change)) {
    if (pKey != nullptr) {
      // Nothing of the change is kept: neither is the key. What the prune
      // forgot stays forgotten; it is written with the next change.
      m_taken.Erase(*pKey);
      for (LONGLONG ll : change.forgotten) m_pendingForgotten.push_back(ll);
      for (std::uint64_t key : change.forgottenTaken) m_pendingForgottenTaken.push_back(key);
    }
    *pRefusal = MsgStoreRefusal::kNotWritten;
    return -1;
  }
  if (nGivenUp >= 0) {
    const Slot& slot = m_slots[nGivenUp];
    const auto& segment = static_cast<const SmsMsg&>(*slot.pMsg);
    TraceLog_PrintfW(TRACE_LEVEL_INFO, pszFunction, false, true,
                     u"the store is full: the waiting segment at msgIndex=%d (from %s, nDstPort=%d, reference %d, "
                     u"part %d of %d, stored %lld s ago) gives its slot to a new message",
                     nGivenUp, segment.m_strAddress.c_str(), static_cast<int>(segment.m_nDstPort),
                     static_cast<int>(segment.m_wRefNum), static_cast<int>(segment.m_cSeqNum),
                     static_cast<int>(segment.m_cMaxNum),
                     static_cast<long long>((llStoredAt - slot.llStoredAt) / 1000));
    EmptySlot(nGivenUp);
  }
  for (int i : freed) EmptySlot(i);
  FillSlot(nSlot, std::move(pMsg), bWaitingSegment, llStoredAt);
  return nSlot;
}

int MsgStore::StoreNewSms(std::unique_ptr<SmsMsg>& pMsg, const std::vector<int>& freed, bool bWaitingSegment,
                          const std::uint64_t* pKey, MsgStoreRefusal* pRefusal) {
  std::unique_ptr<GenericMsg> pGeneric(pMsg.release());
  const int nIndex = StoreNew(pGeneric, freed, bWaitingSegment, pKey, "MsgStore::AddMsg", pRefusal);
  if (nIndex < 0) pMsg.reset(static_cast<SmsMsg*>(pGeneric.release()));
  return nIndex;
}

int MsgStore::InsertMsg(std::unique_ptr<GenericMsg>& pMsg) {
  Guard guard(*this);
  MsgStoreRefusal refusal = MsgStoreRefusal::kNone;
  return StoreNew(pMsg, {}, false, nullptr, "MsgStore::InsertMsg", &refusal);
}

int MsgStore::AddMsg(std::unique_ptr<SmsMsg>& pMsg, bool& bComplete) {
  Guard guard(*this);
  const MsgStoreAdded added = Add(pMsg, nullptr);
  bComplete = added.bComplete;
  return added.nIndex;
}

MsgStoreAdded MsgStore::AddOnce(std::unique_ptr<SmsMsg>& pMsg, std::uint64_t key) {
  Guard guard(*this);
  if (m_taken.Contains(key, OldestKept())) {
    MsgStoreAdded added;
    added.bAlreadyTaken = true;
    return added;
  }
  MsgStoreAdded added = Add(pMsg, &key);
  if (added.nIndex < 0) m_bRefusedSinceRoom = true;
  return added;
}

MsgStoreRefusal MsgStore::SegmentBound(const SmsMsg& msg, const std::vector<int>& freed) const {
  if (m_policy.nSegmentsPerSender <= 0 && m_policy.nSegmentsPerPort <= 0) return MsgStoreRefusal::kNone;
  int nFromSender = 0;
  int nToPort = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    if (!m_slots[i].bWaitingSegment || std::find(freed.begin(), freed.end(), i) != freed.end()) continue;
    const auto* pStored = dynamic_cast<const SmsMsg*>(m_slots[i].pMsg.get());
    if (pStored == nullptr) continue;
    if (pStored->m_strAddress == msg.m_strAddress) ++nFromSender;
    if (pStored->m_nDstPort == msg.m_nDstPort) ++nToPort;
  }
  if (m_policy.nSegmentsPerSender > 0 && nFromSender >= m_policy.nSegmentsPerSender) {
    return MsgStoreRefusal::kSenderBound;
  }
  if (m_policy.nSegmentsPerPort > 0 && nToPort >= m_policy.nSegmentsPerPort) return MsgStoreRefusal::kPortBound;
  return MsgStoreRefusal::kNone;
}

MsgStoreAdded MsgStore::Add(std::unique_ptr<SmsMsg>& pMsg, const std::uint64_t* pKey) {
  MsgStoreAdded added;
  SmsMsg& msg = *pMsg;

  if (msg.m_cMaxNum != 0 && (msg.m_cSeqNum == 0 || msg.m_cSeqNum > msg.m_cMaxNum)) {
    // A segment number outside its count cannot be placed: keep it whole.
    msg.m_wRefNum = 0;
    msg.m_cRefNumBits = 0;
    msg.m_cMaxNum = 0;
    msg.m_cSeqNum = 0;
  }
  if (msg.m_cMaxNum == 0) {
    added.bComplete = true;
    added.nIndex = StoreNewSms(pMsg, {}, false, pKey, &added.refusal);
    return added;
  }

  // Entry k: the slot of the waiting segment with sequence number k + 1.
  std::vector<int> segmentSlots(msg.m_cMaxNum, -1);
  for (int i = 0; i < kSlotCount; ++i) {
    if (!m_slots[i].bWaitingSegment) continue;
    const auto* pStored = dynamic_cast<const SmsMsg*>(m_slots[i].pMsg.get());
    if (pStored != nullptr && pStored->IsSameConcatenatedMsg(msg)) {
      segmentSlots[pStored->m_cSeqNum - 1] = i;
    }
  }

  // A repeated segment replaces the one that waits with its number.
  std::vector<int> freed;
  int& nOwnSlot = segmentSlots[msg.m_cSeqNum - 1];
  if (nOwnSlot >= 0) {
    freed.push_back(nOwnSlot);
    nOwnSlot = -1;
  }

  bool bAllOthersWaiting = true;
  for (int k = 0; k < msg.m_cMaxNum; ++k) {
    if (k != msg.m_cSeqNum - 1 && segmentSlots[k] < 0) bAllOthersWaiting = false;
  }
  if (!bAllOthersWaiting) {
    added.bComplete = false;
    added.refusal = SegmentBound(msg, freed);
    if (added.refusal != MsgStoreRefusal::kNone) return added;
    added.nIndex = StoreNewSms(pMsg, freed, true, pKey, &added.refusal);
    return added;
  }

  // Join the payloads in number order; the waiting segments are removed only
  // once the whole message is stored, so running out of memory or disk
  // loses nothing.
  auto pAssembled = std::make_unique<SmsMsg>(msg);
  pAssembled->ClearPayload();
  for (int k = 0; k < msg.m_cMaxNum; ++k) {
    if (k == msg.m_cSeqNum - 1) {
      pAssembled->AppendPayload(msg);
    } else {
      pAssembled->AppendPayload(static_cast<const SmsMsg&>(*m_slots[segmentSlots[k]].pMsg));
      freed.push_back(segmentSlots[k]);
    }
  }
  added.bComplete = true;
  added.nIndex = StoreNewSms(pAssembled, freed, false, pKey, &added.refusal);
  if (added.nIndex >= 0) pMsg.reset();
  return added;
}

std::uint64_t MsgStore::TakenKey(const SmsMsg& msg) {
  // FNV-1a over the fields that tell one delivery from another.
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](std::uint64_t value, int nBytes) {
    for (int i = 0; i < nBytes; ++i) {
      hash ^= (value >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  };
  mix(msg.m_strAddress.size(), 4);
  for (char16_t unit : msg.m_strAddress) mix(unit, 2);
  mix(static_cast<std::uint64_t>(msg.m_llTimestamp), 8);
  mix(static_cast<std::uint32_t>(msg.m_nDstPort), 4);
  mix(static_cast<std::uint32_t>(msg.m_nSrcPort), 4);
  const bool bSegment = msg.m_cMaxNum != 0 && msg.m_cSeqNum != 0 && msg.m_cSeqNum <= msg.m_cMaxNum;
  mix(bSegment ? 1 : 0, 1);
  if (bSegment) {
    mix(msg.m_cRefNumBits, 1);
    mix(msg.m_wRefNum, 2);
    mix(msg.m_cMaxNum, 1);
    mix(msg.m_cSeqNum, 1);
    return hash;
  }
  mix(msg.m_bIsBinary ? 1 : 0, 1);
  if (msg.m_bIsBinary) {
    mix(static_cast<std::uint32_t>(msg.m_binData.GetSize()), 4);
    for (int i = 0; i < msg.m_binData.GetSize(); ++i) mix(msg.m_binData.GetBuffer()[i], 1);
  } else {
    mix(msg.m_strText.size(), 4);
    for (char16_t unit : msg.m_strText) mix(unit, 2);
  }
  return hash;
}

GenericMsg* MsgStore::GetMsg(INT msgIndex) {
  CheckIndex(msgIndex);
  Guard guard(*this);
  return m_slots[msgIndex].pMsg.get();
}

void MsgStore::RemoveMsg(INT msgIndex) { TakeMsg(msgIndex); }

std::unique_ptr<GenericMsg> MsgStore::TakeMsg(INT msgIndex) {
  CheckIndex(msgIndex);
  Guard guard(*this);
  if (m_slots[msgIndex].pMsg != nullptr) {
    MsgStoreChange change;
    change.emptied.push_back(msgIndex);
    WriteOrKeep(std::move(change));
    NoteRoom();
  }
  return EmptySlot(msgIndex);
}

const SmsMsg* MsgStore::WholeSmsMsgAt(int i) const {
  if (m_slots[i].bWaitingSegment) return nullptr;
  return dynamic_cast<const SmsMsg*>(m_slots[i].pMsg.get());
}

// A store without whole messages has nothing to find: that answer needs no
// lock. Whoever holds the lock sees the counter its own changes left.
int MsgStore::FindSmsMsgByDstPort(INT nLocalPort) {
  if (m_nWholeSmsMsgs.load(std::memory_order_acquire) == 0) return -1;
  Guard guard(*this);
  return IndexLowest(m_wholeByPort, nLocalPort);
}

int MsgStore::FindSmsMsgByTimestamp(LONGLONG llTimestamp) {
  if (m_nWholeSmsMsgs.load(std::memory_order_acquire) == 0) return -1;
  Guard guard(*this);
  return IndexLowest(m_wholeByTimestamp, llTimestamp);
}

void MsgStore::RemoveSmsMsgsByDstPort(INT nLocalPort) {
  Guard guard(*this);
  MsgStoreChange change;
  for (int i = 0; i < kSlotCount; ++i) {
    const auto* pMsg = dynamic_cast<const SmsMsg*>(m_slots[i].pMsg.get());
    if (pMsg != nullptr && pMsg->m_nDstPort == nLocalPort) change.emptied.push_back(i);
  }
  if (change.emptied.empty()) return;
  WriteOrKeep(change);
  for (int i : change.emptied) EmptySlot(i);
  NoteRoom();
}

void MsgStore::RecordTimestamp(LONGLONG llTimestamp) {
  Guard guard(*this);
  const LONGLONG llNow = Now();
  if (!m_recordedTimestamps.Insert(llTimestamp, llNow)) return;
  MsgStoreChange change;
  change.recorded.push_back(llTimestamp);
  change.llRecordedAt = llNow;
  PruneRecords(&change);
  WriteOrKeep(std::move(change));
}

bool MsgStore::IsTimestampRecorded(LONGLONG llTimestamp) {
  Guard guard(*this);
  return m_recordedTimestamps.Contains(llTimestamp, OldestKept());
}

std::size_t MsgStore::RecordedCount() {
  Guard guard(*this);
  return m_recordedTimestamps.Size();
}

std::size_t MsgStore::TakenCount() {
  Guard guard(*this);
  return m_taken.Size();
}

void MsgStore::OnRoomAfterRefusal(std::function<void()> onRoom) { m_onRoom = std::move(onRoom); }

void MsgStore::NoteRoom() {
  if (m_bRefusedSinceRoom) {
    m_bRefusedSinceRoom = false;
    m_bRoomToTell = true;
  }
}

void MsgStore::Lock() {
  m_lock.Lock();
  ++m_nLockDepth;
}

void MsgStore::Unlock() {
  // The outermost unlock tells of room, once the lock is free: the call may
  // wait for the radio.
  const bool bTell = --m_nLockDepth == 0 && std::exchange(m_bRoomToTell, false);
  m_lock.Unlock();
  if (bTell && m_onRoom) m_onRoom();
}
