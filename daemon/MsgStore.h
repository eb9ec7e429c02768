// The message store: received SMS kept between their arrival and the moment
// the VM reads them, with the segments of concatenated SMS put back together
// so that the VM only ever sees whole messages, and the list of time stamps
// of the messages the receiving side has handled.
//
// The store has 512 slots; a slot's index is the message's identity towards
// the VM. What one sender or one port may hold in segments that wait for the
// rest of their message is bounded (MsgStorePolicy), and, while waiting
// segments hold a quarter of the store or more, a whole message takes the
// slot of the oldest one before it is refused, so parts that never complete
// cannot shut the store (a store full of unread whole messages gives up no
// part it took: it refuses). The recorded time stamps
// (and the keys of the messages taken, which tell a retried delivery from a
// new message) are kept within bounds of number and age. Searches and inserts go from slot 0 upwards and take the first
// hit. Every operation takes the store's one re-entrant lock for its own duration; Lock/Unlock (or MsgStore::Guard)
// hold it across a sequence. When a thread also holds the listener registry's lock, that lock was taken first.
//
// Every IPC request of the VM searches the store, mostly an empty one, so
// the searches are cheap: whole messages are indexed by destination port and
// by time stamp, and a search of a store without whole messages answers from
// a counter without taking the lock.
//
// Write-through: the store hands each change (a message or a waiting segment
// stored, a message removed, an assembly, a time stamp recorded) to its
// backend (daemon/MsgStoreBackend.h: store.db, memory only, or a failing one
// for tests) as one unit before the change is made in memory, so a command
// or a listener never sees what a restarted daemon would not find. A message
// whose write fails is not stored (-1, as for a full store). A removal or a
// record whose write fails is made in memory all the same and written with
// the next change that succeeds (a crash before then may bring a removed
// message back, never lose one). The backend is called with the store's
// lock held; a lock of the backend's own is taken after it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/win_types.h"
#include "utils/ByteArray.h"

// Polymorphic base of stored messages; stored messages are deleted through it.
class GenericMsg {
 public:
  GenericMsg() = default;
  GenericMsg(const GenericMsg&) = default;
  GenericMsg& operator=(const GenericMsg&) = default;
  virtual ~GenericMsg();
};

// One received SMS, or one segment of a concatenated SMS. Copies are deep.
class SmsMsg : public GenericMsg {
 public:
  SmsMsg() = default;
  SmsMsg(const SmsMsg&) = default;
  SmsMsg& operator=(const SmsMsg&) = default;
  ~SmsMsg() override;

  // The payload as bytes: a binary message's bytes unchanged; a text
  // message's UTF-8 form, ending before its first U+0000. Replaces out.
  void GetPayloadBytes(ByteArray& out) const;
  // Empties the payload of this message's kind (bytes or text).
  void ClearPayload();
  // Appends the other message's payload of this message's kind.
  void AppendPayload(const SmsMsg& other);
  // True when both are segments of one concatenated message: the same
  // ports, reference, reference width, segment count, sender (exact) and
  // binary flag. Sequence number and time stamp are not compared.
  bool IsSameConcatenatedMsg(const SmsMsg& other) const;

  INT m_nDstPort = -1;          // destination application port; -1 = none
  INT m_nSrcPort = -1;          // source application port; -1 = none
  WORD m_wRefNum = 0;           // concatenation reference
  BYTE m_cRefNumBits = 0;       // 8 or 16; 0 = not concatenated
  BYTE m_cMaxNum = 0;           // number of segments; 0 = not concatenated
  BYTE m_cSeqNum = 0;           // this segment's number, from 1
  LONGLONG m_llTimestamp = 0;   // service centre time, ms since 1970-01-01
  std::u16string m_strAddress;  // sender address
  bool m_bIsBinary = false;     // payload is m_binData (else m_strText)
  std::u16string m_strText;
  ByteArray m_binData;
};

class MsgStoreBackend;
struct MsgStoreChange;
struct MsgStoreContents;

// How the store bounds what it holds, and its clock. A 0 bound is none.
struct MsgStorePolicy {
  // When the store is full, the oldest waiting segment stored longer ago than
  // this (milliseconds) gives its slot to any new message, with an INFO line.
  // (A whole message also takes the slot of the oldest waiting segment of any
  // age before it is refused, while waiting segments hold a quarter of the
  // store or more.)
  LONGLONG llSegmentMaxAgeMs = 0;
  // The waiting segments one sender, and one destination port, may hold; a
  // segment past either bound is refused (MsgStoreRefusal::kSenderBound,
  // kPortBound), so that no one fills the store with parts that never
  // complete.
  int nSegmentsPerSender = 0;
  int nSegmentsPerPort = 0;
  // The recorded time stamps, and the keys of the messages taken, kept: the
  // newest nRecordedMax of them, and only those recorded within the last
  // llRecordedMaxAgeMs; an older one reads as not recorded.
  std::size_t nRecordedMax = 0;
  LONGLONG llRecordedMaxAgeMs = 0;
  // Wall-clock time in milliseconds since 1970 (what ages are counted from);
  // null: the system clock.
  std::function<LONGLONG()> now;
};

// Why the store did not take a message.
enum class MsgStoreRefusal {
  kNone,
  kFull,         // every slot holds a whole message (or a segment came and none is old enough)
  kNotWritten,   // the backend could not keep it (a full disk, a store.db not writable)
  kSenderBound,  // its sender holds nSegmentsPerSender waiting segments
  kPortBound,    // its port holds nSegmentsPerPort waiting segments
};

// What AddOnce did with a message.
struct MsgStoreAdded {
  int nIndex = -1;                                   // where it (or its assembly) is stored; -1: not stored
  bool bComplete = false;                            // stored as a whole message
  bool bAlreadyTaken = false;                        // the store took this very message before: nothing done
  MsgStoreRefusal refusal = MsgStoreRefusal::kNone;  // why it was not stored (unless already taken)
};

// The records the store keeps by age: each value with when it was recorded.
// A value recorded again is as new as then.
template <class Value>
class DatedRecords {
 public:
  // Records the value at llAt; false when it was there with that time already.
  bool Insert(Value value, LONGLONG llAt) {
    auto [it, bNew] = m_at.emplace(value, llAt);
    if (!bNew) {
      if (it->second == llAt) return false;
      m_byAge.erase({it->second, value});
      it->second = llAt;
    }
    m_byAge.insert({llAt, value});
    return true;
  }
  // Whether the value is there, recorded at llOldestKept or later.
  bool Contains(Value value, LONGLONG llOldestKept) const {
    auto it = m_at.find(value);
    return it != m_at.end() && it->second >= llOldestKept;
  }
  // Forgets the oldest while there are more than nMax (0: no bound) or they
  // were recorded before llOldestKept, appending each to *pForgotten.
  void Prune(std::size_t nMax, LONGLONG llOldestKept, std::vector<Value>* pForgotten) {
    while (!m_byAge.empty() && ((nMax != 0 && m_byAge.size() > nMax) || m_byAge.begin()->first < llOldestKept)) {
      const Value value = m_byAge.begin()->second;
      m_byAge.erase(m_byAge.begin());
      m_at.erase(value);
      pForgotten->push_back(value);
    }
  }
  void Erase(Value value) {
    auto it = m_at.find(value);
    if (it == m_at.end()) return;
    m_byAge.erase({it->second, value});
    m_at.erase(it);
  }
  std::size_t Size() const { return m_at.size(); }

 private:
  std::unordered_map<Value, LONGLONG> m_at;
  std::set<std::pair<LONGLONG, Value>> m_byAge;
};

class MsgStore {
 public:
  static constexpr int kSlotCount = 512;

  // An empty store in memory only (a MsgStoreMemory backend) until Restore.
  MsgStore();
  MsgStore(const MsgStore&) = delete;
  MsgStore& operator=(const MsgStore&) = delete;
  ~MsgStore();

  // Sets the policy; REQUIRES: called before the store is shared.
  void SetPolicy(MsgStorePolicy policy);

  // Fills the empty store with what its backend held (slots at their
  // indexes, waiting segments still waiting, the recorded time stamps) and
  // writes every later change through to pBackend (null: a MsgStoreMemory
  // holding contents). REQUIRES: the store is empty and not yet shared;
  // pBackend holds `contents`, whose slots are distinct and within 0..511.
  void Restore(MsgStoreContents contents, std::unique_ptr<MsgStoreBackend> pBackend);

  // Stores a received message (pMsg must hold one), putting concatenated
  // messages together. Returns the slot index of what was stored and whether it is a whole
  // message (a lone message, or the assembly the segment completed), or -1
  // when the store is full (or its backend refused the write); pMsg is
  // then still the caller's and the store unchanged. On success pMsg is taken
  // (null afterwards).
  // - m_cMaxNum 0: stored as it is, complete.
  // - m_cSeqNum 0 or above m_cMaxNum: stored as not concatenated (its
  //   concatenation fields cleared), complete.
  // - otherwise a segment: a stored waiting segment of the same message with
  //   the same number is replaced by the new one; when every other number is
  //   waiting, the segments are joined in number order into one message
  //   (a copy of the new segment's fields), the waiting ones removed, and the
  //   result stored; else the segment waits (complete false).
  // Whole messages never take part in a later assembly.
  int AddMsg(std::unique_ptr<SmsMsg>& pMsg, bool& bComplete);

  // AddMsg for the receiving side, which may be handed one message again
  // (a network that did not hear the answer retries): when the store has
  // taken a message of this key (TakenKey) it does nothing and says so;
  // else it stores as AddMsg does and records the key in the same change,
  // so a restarted daemon knows it too. Says why a message was refused.
  MsgStoreAdded AddOnce(std::unique_ptr<SmsMsg>& pMsg, std::uint64_t key);

  // What tells a delivery of a message from another: a digest of its
  // sender, time stamp and ports, and for a segment its reference, count and
  // number, for a lone message its payload.
  static std::uint64_t TakenKey(const SmsMsg& msg);

  // Puts a whole message into the lowest empty slot and returns its index,
  // or -1 when all 512 slots are taken or the backend refused it (pMsg is
  // then still the caller's). Only SmsMsgs reach the backend's keeping.
  int InsertMsg(std::unique_ptr<GenericMsg>& pMsg);

  // The message in the slot (it stays stored), or null for an empty slot.
  // Throws IllegalArgumentException E_INVALIDARG "msgIndex out of bound"
  // for an index outside 0..511. The pointer is valid while the caller holds
  // the lock, or until the slot is removed.
  GenericMsg* GetMsg(INT msgIndex);

  // Deletes the message in the slot; an empty slot stays as it is. Throws as
  // GetMsg does.
  void RemoveMsg(INT msgIndex);

  // Takes the message out of its slot and gives it to the caller (null for
  // an empty slot). Throws as GetMsg does.
  std::unique_ptr<GenericMsg> TakeMsg(INT msgIndex);

  // Lowest index holding a whole SmsMsg for that destination port, or -1.
  // Segments waiting for the rest of their message are not found: the VM
  // only ever sees whole messages.
  int FindSmsMsgByDstPort(INT nLocalPort);
  // Lowest index holding a whole SmsMsg with exactly that time stamp, or -1.
  int FindSmsMsgByTimestamp(LONGLONG llTimestamp);

  // Deletes every SmsMsg for that destination port, waiting segments
  // included.
  void RemoveSmsMsgsByDstPort(INT nLocalPort);

  // Records a handled message's time stamp; the record outlives the message
  // (within the policy's bounds on recorded time stamps).
  void RecordTimestamp(LONGLONG llTimestamp);
  // Whether the time stamp is recorded and has not aged out.
  bool IsTimestampRecorded(LONGLONG llTimestamp);
  // How many time stamps, and keys of messages taken, are kept in memory.
  std::size_t RecordedCount();
  std::size_t TakenCount();

  // Calls onRoom once a slot is emptied (TakeMsg, RemoveMsg,
  // RemoveSmsMsgsByDstPort) after AddOnce refused a message since the last
  // call: at most once per such refusal, on the thread that emptied the
  // slot, after that thread has let go of the store's lock (onRoom may
  // block; it must not throw). REQUIRES: called before the store is shared.
  void OnRoomAfterRefusal(std::function<void()> onRoom);

  void Lock() OSTRID_ACQUIRE(m_lock);
  void Unlock() OSTRID_RELEASE(m_lock);

  // Holds the store's lock for a scope.
  class OSTRID_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(MsgStore& store) OSTRID_ACQUIRE(store.m_lock) : m_store(store) { m_store.Lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() OSTRID_RELEASE() { m_store.Unlock(); }

   private:
    MsgStore& m_store;
  };

 private:
  struct Slot {
    std::unique_ptr<GenericMsg> pMsg;
    bool bWaitingSegment = false;  // a segment that waits for the others
    LONGLONG llStoredAt = 0;       // when it was stored (MsgStorePolicy::now)
  };

  static void CheckIndex(INT msgIndex);
  MsgStoreAdded Add(std::unique_ptr<SmsMsg>& pMsg, const std::uint64_t* pKey) OSTRID_REQUIRES(m_lock);
  // Whether the backend can keep a change now; what it read late (a store
  // file opened again) fills the empty slots.
  bool BackendReady() OSTRID_REQUIRES(m_lock);
  // The oldest record time kept, by the policy.
  LONGLONG OldestKept() const;
  // Forgets the records past the policy's bounds into the change.
  void PruneRecords(MsgStoreChange* pChange) OSTRID_REQUIRES(m_lock);
  // Why a new waiting segment from the sender to the port may not be
  // stored (kNone: it may), not counting the slots in `freed`.
  MsgStoreRefusal SegmentBound(const SmsMsg& msg, const std::vector<int>& freed) const OSTRID_REQUIRES(m_lock);
  // The whole SmsMsg in slot i, or null (empty, waiting segment, other type).
  const SmsMsg* WholeSmsMsgAt(int i) const OSTRID_REQUIRES(m_lock);
  LONGLONG Now() const;
  // The slot a new message goes to: the lowest empty one, counting the slots
  // in `freed` (which the same change empties) as empty; else, by the
  // policy, the slot of the oldest waiting segment past its age; else, for a
  // whole message, the slot of the oldest waiting segment. A segment's slot
  // also goes to *pnGivenUp. -1 when there is none.
  int ChooseSlot(const std::vector<int>& freed, bool bWaitingSegment, int* pnGivenUp) const OSTRID_REQUIRES(m_lock);
  // Stores pMsg into the slot ChooseSlot gives, after emptying `freed`:
  // written through first, with the key (when given) recorded. The slot, or
  // -1 with nothing changed (pMsg still the caller's, *pRefusal set) when
  // there is no slot or the write fails.
  int StoreNew(std::unique_ptr<GenericMsg>& pMsg, const std::vector<int>& freed, bool bWaitingSegment,
               const std::uint64_t* pKey, const char* pszFunction, MsgStoreRefusal* pRefusal) OSTRID_REQUIRES(m_lock);
  int StoreNewSms(std::unique_ptr<SmsMsg>& pMsg, const std::vector<int>& freed, bool bWaitingSegment,
                  const std::uint64_t* pKey, MsgStoreRefusal* pRefusal) OSTRID_REQUIRES(m_lock);
  // Writes one change through to the backend together with the removals
  // and records of earlier failed writes; true when written. On failure the
  // backend keeps nothing of it.
  bool WriteThrough(MsgStoreChange change) OSTRID_REQUIRES(m_lock);
  // The same for a change that is made in memory whatever the disk says:
  // when its write fails, its removals and records wait for the next one.
  void WriteOrKeep(MsgStoreChange change) OSTRID_REQUIRES(m_lock);
  // Every change of a slot in memory goes through these two, which keep the
  // indexes. FillSlot requires an empty slot.
  void FillSlot(int i, std::unique_ptr<GenericMsg> pMsg, bool bWaitingSegment, LONGLONG llStoredAt)
      OSTRID_REQUIRES(m_lock);
  std::unique_ptr<GenericMsg> EmptySlot(int i) OSTRID_REQUIRES(m_lock);

  // A slot was emptied: tells of room when a refusal came before it.
  void NoteRoom() OSTRID_REQUIRES(m_lock);

  platform::RecursiveMutex m_lock;
  MsgStorePolicy m_policy;
  std::function<void()> m_onRoom;
  // How deep the thread holding the lock holds it.
  int m_nLockDepth OSTRID_GUARDED_BY(m_lock) = 0;
  // AddOnce refused a message and no slot was emptied since.
  bool m_bRefusedSinceRoom OSTRID_GUARDED_BY(m_lock) = false;
  // A slot was emptied after a refusal: the outermost Unlock tells onRoom.
  bool m_bRoomToTell OSTRID_GUARDED_BY(m_lock) = false;
  std::unique_ptr<MsgStoreBackend> m_pBackend OSTRID_GUARDED_BY(m_lock);
  // Removals and records whose write failed, written with the next change.
  std::vector<int> m_pendingRemovals OSTRID_GUARDED_BY(m_lock);
  std::vector<LONGLONG> m_pendingRecords OSTRID_GUARDED_BY(m_lock);
  std::vector<LONGLONG> m_pendingForgotten OSTRID_GUARDED_BY(m_lock);
  std::vector<std::uint64_t> m_pendingForgottenTaken OSTRID_GUARDED_BY(m_lock);
  std::array<Slot, kSlotCount> m_slots OSTRID_GUARDED_BY(m_lock);
  DatedRecords<LONGLONG> m_recordedTimestamps OSTRID_GUARDED_BY(m_lock);
  DatedRecords<std::uint64_t> m_taken OSTRID_GUARDED_BY(m_lock);
  // The slots of the whole SmsMsgs by destination port and by time stamp;
  // a key is there only while it has slots.
  std::map<INT, std::set<int>> m_wholeByPort OSTRID_GUARDED_BY(m_lock);
  std::map<LONGLONG, std::set<int>> m_wholeByTimestamp OSTRID_GUARDED_BY(m_lock);
  // How many whole SmsMsgs are stored; written under the lock, read without
  // it by the searches.
  std::atomic<int> m_nWholeSmsMsgs{0};
};
