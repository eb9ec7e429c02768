// The window layer's state in one process: its classes, its windows and the
// message queue of each thread, with the calls that keep them (see
// window_internal.h). The table lives as long as the process; a child forked
// without exec gets a fresh one.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "platform/window_internal.h"

namespace platform::window_internal {

constexpr ATOM kFirstAtom = 0xC000;

// Milliseconds of a monotonic clock: the time a queued message carries.
DWORD TickCount();

struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MSG> messages;
  bool quit = false;
  int quitCode = 0;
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
  std::mutex mutex;
  std::map<std::u16string, WindowClass> classes;  // by folded name
  ATOM nextAtom = kFirstAtom;
  std::map<DWORD, Window> windows;
  std::vector<UniqueFd> closing;  // listening sockets of destroyed windows, closed by the acceptor
  bool acceptorStarted = false;
  std::atomic<int> wakeFd{-1};
  std::atomic<pid_t> ownerPid{0};  // the process that started the acceptor
  AcceptorLists acceptor;          // used by the acceptor thread alone
  // In a child forked without exec: what it inherited, kept but never used
  // again (its locks may be held by threads that did not come along).
  State* inherited = nullptr;
  std::shared_ptr<ThreadQueue> inheritedQueue;
};

// Never destroyed: the acceptor thread may still run while the process exits.
State& TheState();

// Wakes the acceptor, so that it looks at the table again.
void WakeAcceptor();

// Appends a message to a queue unless it is full. With force the bound is not
// applied (records the acceptor already took off a socket).
bool Enqueue(ThreadQueue& queue, const MSG& msg, bool force);

// Whether a queue holds kQueueLimit messages.
bool QueueFull(ThreadQueue& queue);

// The procedure of a local window, or nullptr.
WNDPROC ProcedureOf(HWND hWnd);

// At exit: a process that ends removes the endpoints of its windows. A child
// forked without exec inherits the table but owns none of them (and may have
// inherited the mutex locked), so it leaves them alone.
void RemoveEndpointsAtExit();

// Ends a window's presence: out of the table, endpoint and class entry
// removed, its queued messages dropped. Requires st.mutex held.
void RemoveWindowLocked(State& st, DWORD handle);

// The class of this process named by lpClassName (a name, or an atom as a
// pointer value below 0x10000), or nullptr. Requires st.mutex held.
const WindowClass* FindClassLocked(State& st, LPCWSTR lpClassName);

// ---- the acceptor (window_acceptor.cpp) -------------------------------------

// Starts the acceptor with the first window. Requires st.mutex held.
bool StartAcceptorLocked(State& st);

}  // namespace platform::window_internal
