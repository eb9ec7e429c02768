// Events behind the calls of platform/threads.h: the state machine every
// event runs (set, reset, pulse, waits with a time-out), and the files that
// make named events shared by the processes of the device.
//
// An event's state is an EventBlock. A private event keeps its block in the
// process's memory; a named event keeps it in a file of
// <device root>/run/events/, mapped shared by every process that has the
// event open. The block's mutex is robust (a process that dies holding it
// cannot block the others: the next locker repairs it) and, for named events,
// process-shared. Waiters sleep on a futex word that every change bumps,
// which is a condition variable that keeps no per-waiter state in the shared
// block, so a waiter that dies while asleep leaves nothing behind.
//
// Who holds a named event: every process that has it open keeps a shared
// lock on byte 0 of its file. Creating and opening are serialised by an
// exclusive lock on byte 1: under it, a creator that can take byte 0
// exclusively knows nobody holds the event and initialises a fresh block
// before it turns its lock into a shared one. The locks are open-file-
// description locks, so they end with the process, whatever way it ends.
// Readers that only look (QueryNamedEventState) take byte 1 shared and never
// byte 0, so looking never keeps an event alive.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/handles.h"
#include "platform/thread_annotations.h"
#include "platform/win_types.h"

namespace platform {

// The longest event name, in UTF-16 units.
constexpr std::size_t kMaxEventNameUnits = 260;

// An event block's robust mutex: the pthread mutex itself, marked as a lock
// for the thread-safety analysis. Same size and layout as the bare mutex.
struct OSTRID_CAPABILITY("mutex") BlockMutex {
  pthread_mutex_t native;
};
static_assert(sizeof(BlockMutex) == sizeof(pthread_mutex_t) && alignof(BlockMutex) == alignof(pthread_mutex_t),
              "the shared block keeps its layout");

// The state of one event. The guarded fields change only under `mutex`;
// `wakeSeq` is bumped under it too, but waiters read it to sleep on; the
// others are set by InitEventBlock before anyone else can see the block and
// only read afterwards.
struct EventBlock {
  std::uint32_t magic;
  std::uint32_t version;
  BlockMutex mutex;
  std::atomic<std::uint32_t> wakeSeq;  // bumped on every change; the futex word
  std::uint32_t processShared;         // 1 for a named event
  std::uint32_t manualReset;
  std::uint32_t signalled OSTRID_GUARDED_BY(mutex);
  std::uint32_t pulseGen OSTRID_GUARDED_BY(mutex);   // bumped by every pulse
  std::uint32_t pulseLeft OSTRID_GUARDED_BY(mutex);  // waiters the latest pulse may still release
  std::uint32_t waiters OSTRID_GUARDED_BY(mutex);    // threads inside Wait (a process killed while
                                                     // waiting stays counted: for diagnostics only)
  std::uint32_t nameUnits;
  char16_t name[kMaxEventNameUnits];
};

// Initialises a block in place (for a named event, in its shared mapping).
// false with the last error set when the mutex cannot be made.
bool InitEventBlock(EventBlock* block, bool processShared, bool manualReset, bool initialState,
                    const std::u16string& name);

// An event's kernel object: one handle's view of a block. The block lives as
// long as any object that uses it.
class EventObject : public KernelObject {
 public:
  EventObject(std::shared_ptr<void> owner, EventBlock* block) : m_owner(std::move(owner)), m_block(block) {}
  DWORD Wait(DWORD dwMilliseconds) override;
  // EVENT_SET, EVENT_RESET or EVENT_PULSE; false with the last error set.
  bool Modify(DWORD dwFunc);
  // How many threads (of any process) are waiting for the event now. A
  // thread counted here has started its wait: a later set or pulse reaches
  // it. For tests and diagnostics.
  DWORD Waiters();

 private:
  std::shared_ptr<void> m_owner;
  EventBlock* m_block;
};

// A new private event object; nullptr with the last error set.
std::shared_ptr<EventObject> CreatePrivateEvent(bool manualReset, bool initialState);

// Creates or opens the named event. `*pAlreadyExisted` tells whether a live
// event was opened. With `createIfMissing` false, a name that no live process
// holds fails with ERROR_FILE_NOT_FOUND. A fresh event's file has its space
// reserved before it is mapped, so a full file system fails with
// ERROR_DISK_FULL (and a line on standard error), never with SIGBUS. The file
// is opened as platform/device.h opens device files: a symbolic link there
// fails with ERROR_CANT_RESOLVE_FILENAME, anything but a regular file with
// ERROR_ACCESS_DENIED. nullptr with the last error set.
std::shared_ptr<EventObject> OpenNamedEvent(const std::u16string& name, bool createIfMissing, bool manualReset,
                                            bool initialState, bool* pAlreadyExisted);

// Reads whether a live named event is signalled without opening it: the
// caller does not become a holder. false with ERROR_FILE_NOT_FOUND when no
// live process holds an event of that name, ERROR_INVALID_PARAMETER for an
// empty or too long name, another error when its file cannot be read.
bool QueryNamedEventState(const std::u16string& name, bool* pbSignalled);

// The file name an event name is kept under in run/events/: letters, digits,
// '_' and '-' stand for themselves, every other unit is '%' and 4 upper-case
// hexadecimal digits; a result longer than 200 bytes is replaced by '~' and
// 16 hexadecimal digits of a hash of the name (the block holds the full name,
// so two names never share a block). The result never contains '/', '.' or
// anything else a path could be steered with.
std::string EventFileName(const std::u16string& name);

}  // namespace platform
