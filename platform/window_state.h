// The window layer's state in one process: its classes, its windows and the
// message queue of each thread, with the calls that keep them (see
// window_internal.h). The table lives as long as the process; a child forked
// without exec gets a fresh one, made from the parent's with the table's lock
// held across the fork.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/thread_annotations.h"
#include "platform/window.h"
#include "platform/window_internal.h"

namespace platform::window_internal {

constexpr ATOM kFirstAtom = 0xC000;

// Milliseconds of a monotonic clock: the time a queued message carries.
DWORD TickCount();

// One thread's messages. Its lock comes after the table's (State::mutex)
// when both are held.
struct ThreadQueue {
  Mutex mutex;
  CondVar ready;  // notified when a message or the quit arrives
  std::deque<MSG> messages OSTRID_GUARDED_BY(mutex);
  bool quit OSTRID_GUARDED_BY(mutex) = false;
  int quitCode OSTRID_GUARDED_BY(mutex) = 0;
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();

struct WindowClass {
  std::u16string name;
  WNDPROC proc;
  ATOM atom;
};

struct Window {
  WNDPROC proc;
  std::shared_ptr<ThreadQueue> queue;
  std::thread::id owner;
  UniqueFd listenFd;
  std::string socketPath;
  std::string classEntryPath;
  bool destroying = false;
};

struct PendingRecord {
  UniqueFd fd;
  DWORD handle;
  Record bytes;
  std::size_t got;
  std::chrono::steady_clock::time_point deadline;
};

// The acceptor's working lists, kept here rather than on its stack so that
// they stay reachable memory in a child forked without the thread.
struct AcceptorLists {
  std::vector<PendingRecord> pending;
  std::vector<PendingRecord> stillPending;
  std::vector<pollfd> fds;
  std::vector<DWORD> listeners;
};

struct State {
  Mutex mutex;                                                             // the table's lock
  std::map<std::u16string, WindowClass> classes OSTRID_GUARDED_BY(mutex);  // by folded name
  ATOM nextAtom OSTRID_GUARDED_BY(mutex) = kFirstAtom;
  std::map<DWORD, Window> windows OSTRID_GUARDED_BY(mutex);
  // Listening sockets of destroyed windows, closed by the acceptor.
  std::vector<UniqueFd> closing OSTRID_GUARDED_BY(mutex);
  bool acceptorStarted OSTRID_GUARDED_BY(mutex) = false;
  std::atomic<int> wakeFd{-1};
  std::atomic<pid_t> ownerPid{0};  // the process that started the acceptor
  AcceptorLists acceptor;          // used by the acceptor thread alone
  // In a child forked without exec: what it inherited, kept but never used
  // again (the locks of its queues may be held by threads that did not come
  // along).
  State* inherited = nullptr;
  std::shared_ptr<ThreadQueue> inheritedQueue;
};

// Never destroyed: the acceptor thread may still run while the process exits.
State& TheState();

// Wakes the acceptor, so that it looks at the table again.
void WakeAcceptor();

// Appends a message to a queue unless it is full. With force the bound is not
// applied (records the acceptor already took off a socket). Takes the queue's
// lock.
bool Enqueue(ThreadQueue& queue, const MSG& msg, bool force) OSTRID_EXCLUDES(queue.mutex);

// Whether a queue holds kQueueLimit messages. Takes the queue's lock.
bool QueueFull(ThreadQueue& queue) OSTRID_EXCLUDES(queue.mutex);

// The procedure of a local window, or nullptr.
WNDPROC ProcedureOf(HWND hWnd);

// At exit: a process that ends removes the endpoints of its windows. A child
// forked without exec starts with a table of its own, so it leaves its
// parent's alone.
void RemoveEndpointsAtExit();

// Ends a window's presence: out of the table, endpoint and class entry
// removed, its queued messages dropped.
void RemoveWindowLocked(State& st, DWORD handle) OSTRID_REQUIRES(st.mutex);

// The class of this process named by lpClassName (a name, or an atom as a
// pointer value below 0x10000), or nullptr.
const WindowClass* FindClassLocked(State& st, LPCWSTR lpClassName) OSTRID_REQUIRES(st.mutex);

// ---- the acceptor (window_acceptor.cpp) -------------------------------------

// Starts the acceptor with the first window.
bool StartAcceptorLocked(State& st) OSTRID_REQUIRES(st.mutex);

}  // namespace platform::window_internal
