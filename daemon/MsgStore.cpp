// The message store, its reassembly of concatenated SMS and the message
// record.
#include "daemon/MsgStore.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "core/Exceptions.h"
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

MsgStore::~MsgStore() = default;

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

void MsgStore::FillSlot(int i, std::unique_ptr<GenericMsg> pMsg, bool bWaitingSegment) {
  m_slots[i].pMsg = std::move(pMsg);
  m_slots[i].bWaitingSegment = bWaitingSegment;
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
  return std::move(m_slots[i].pMsg);
}

int MsgStore::InsertIntoFreeSlot(std::unique_ptr<GenericMsg>& pMsg, bool bWaitingSegment) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (m_slots[i].pMsg == nullptr) {
      FillSlot(i, std::move(pMsg), bWaitingSegment);
      return i;
    }
  }
  return -1;
}

int MsgStore::InsertMsg(std::unique_ptr<GenericMsg>& pMsg) {
  Guard guard(*this);
  return InsertIntoFreeSlot(pMsg, false);
}

int MsgStore::AddMsg(std::unique_ptr<SmsMsg>& pMsg, bool& bComplete) {
  Guard guard(*this);
  SmsMsg& msg = *pMsg;

  if (msg.m_cMaxNum != 0 && (msg.m_cSeqNum == 0 || msg.m_cSeqNum > msg.m_cMaxNum)) {
    // A segment number outside its count cannot be placed: keep it whole.
    msg.m_wRefNum = 0;
    msg.m_cRefNumBits = 0;
    msg.m_cMaxNum = 0;
    msg.m_cSeqNum = 0;
  }
  if (msg.m_cMaxNum == 0) {
    bComplete = true;
    std::unique_ptr<GenericMsg> pWhole(pMsg.release());
    int nIndex = InsertIntoFreeSlot(pWhole, false);
    if (nIndex < 0) pMsg.reset(static_cast<SmsMsg*>(pWhole.release()));
    return nIndex;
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
  int& nOwnSlot = segmentSlots[msg.m_cSeqNum - 1];
  if (nOwnSlot >= 0) {
    EmptySlot(nOwnSlot);
    nOwnSlot = -1;
  }

  bool bAllOthersWaiting = true;
  for (int k = 0; k < msg.m_cMaxNum; ++k) {
    if (k != msg.m_cSeqNum - 1 && segmentSlots[k] < 0) bAllOthersWaiting = false;
  }
  if (!bAllOthersWaiting) {
    bComplete = false;
    std::unique_ptr<GenericMsg> pSegment(pMsg.release());
    int nIndex = InsertIntoFreeSlot(pSegment, true);
    if (nIndex < 0) pMsg.reset(static_cast<SmsMsg*>(pSegment.release()));
    return nIndex;
  }

  // Join the payloads in number order; the waiting segments are removed only
  // once the whole message exists, so running out of memory loses nothing.
  auto pAssembled = std::make_unique<SmsMsg>(msg);
  pAssembled->ClearPayload();
  for (int k = 0; k < msg.m_cMaxNum; ++k) {
    if (k == msg.m_cSeqNum - 1) {
      pAssembled->AppendPayload(msg);
    } else {
      pAssembled->AppendPayload(static_cast<const SmsMsg&>(*m_slots[segmentSlots[k]].pMsg));
    }
  }
  for (int k = 0; k < msg.m_cMaxNum; ++k) {
    if (segmentSlots[k] >= 0) EmptySlot(segmentSlots[k]);
  }
  pMsg.reset();
  bComplete = true;
  std::unique_ptr<GenericMsg> pWhole(std::move(pAssembled));
  return InsertIntoFreeSlot(pWhole, false);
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
  for (int i = 0; i < kSlotCount; ++i) {
    const auto* pMsg = dynamic_cast<const SmsMsg*>(m_slots[i].pMsg.get());
    if (pMsg != nullptr && pMsg->m_nDstPort == nLocalPort) EmptySlot(i);
  }
}

void MsgStore::RecordTimestamp(LONGLONG llTimestamp) {
  Guard guard(*this);
  m_recordedTimestamps.insert(llTimestamp);
}

bool MsgStore::IsTimestampRecorded(LONGLONG llTimestamp) {
  Guard guard(*this);
  return m_recordedTimestamps.count(llTimestamp) != 0;
}

void MsgStore::Lock() { m_lock.Lock(); }

void MsgStore::Unlock() { m_lock.Unlock(); }
