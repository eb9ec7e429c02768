// The window layer's process state and the fresh start of a forked child
// (see window_state.h).
#include "platform/window_state.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/strings.h"

namespace platform::window_internal {
namespace {

thread_local std::shared_ptr<ThreadQueue> t_queue;

std::atomic<State*> g_state{nullptr};

// A child forked without exec has one thread and none of the parent's
// windows: it keeps the classes, lets go of the parent's listening sockets
// (so that they die with the parent) and starts with an empty table and
// queue. Called in the child with the inherited table's lock held (see
// below); lets go of it.
void StartAfresh(State& parent) OSTRID_RELEASE(parent.mutex) {
  State* fresh = new State;
  for (auto& [handle, window] : parent.windows) window.listenFd.Reset();
  parent.closing.clear();
  {
    MutexLock freshLock(&fresh->mutex);  // no other thread sees it yet
    fresh->classes = parent.classes;
    fresh->nextAtom = parent.nextAtom;
  }
  parent.mutex.Unlock();
  if (int wake = parent.wakeFd.load(); wake >= 0) ::close(wake);
  fresh->inherited = &parent;
  fresh->inheritedQueue = std::move(t_queue);
  g_state.store(fresh);
}

// The table's lock is held across every fork: taken before it, let go of
// after it in the parent and, by StartAfresh, in the child. So the child
// never inherits it held by a thread that did not come along (the acceptor,
// say) and always keeps the classes. It is the one window lock the child
// needs: the inherited queues are put aside without looking into them. No
// window call forks or calls out (to a window procedure) while it holds the
// table or a queue (whose lock comes after the table's), so a fork never
// waits for itself and only briefly for others.
//
// The handlers take the lock in one function and let go of it in another,
// which the analysis cannot follow: they are not checked, and do no more than
// that. What the child does with the table is in StartAfresh, which is.
void LockTableBeforeFork() OSTRID_NO_THREAD_SAFETY_ANALYSIS { g_state.load()->mutex.Lock(); }
void UnlockTableInParent() OSTRID_NO_THREAD_SAFETY_ANALYSIS { g_state.load()->mutex.Unlock(); }
void StartAfreshInChild() OSTRID_NO_THREAD_SAFETY_ANALYSIS { StartAfresh(*g_state.load()); }

}  // namespace

DWORD TickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
  return t_queue;
}

State& TheState() {
  static const bool initialised = [] {
    g_state.store(new State);
    pthread_atfork(LockTableBeforeFork, UnlockTableInParent, StartAfreshInChild);
    return true;
  }();
  (void)initialised;
  return *g_state.load();
}

void WakeAcceptor() {
  int fd = TheState().wakeFd.load();
  if (fd < 0) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

bool Enqueue(ThreadQueue& queue, const MSG& msg, bool force) {
  {
    MutexLock lock(&queue.mutex);
    if (!force && queue.messages.size() >= kQueueLimit) return false;
    queue.messages.push_back(msg);
  }
  queue.ready.NotifyAll();
  return true;
}

bool QueueFull(ThreadQueue& queue) {
  MutexLock lock(&queue.mutex);
  return queue.messages.size() >= kQueueLimit;
}

WNDPROC ProcedureOf(HWND hWnd) {
  State& st = TheState();
  MutexLock lock(&st.mutex);
  auto it = st.windows.find(HandleToDword(hWnd));
  return it == st.windows.end() ? nullptr : it->second.proc;
}

void RemoveEndpointsAtExit() {
  State& st = TheState();
  if (::getpid() != st.ownerPid.load()) return;
  MutexLock lock(&st.mutex);
  for (auto& [handle, window] : st.windows) {
    ::unlink(window.socketPath.c_str());
    ::unlink(window.classEntryPath.c_str());
  }
}

void RemoveWindowLocked(State& st, DWORD handle) {
  auto it = st.windows.find(handle);
  if (it == st.windows.end()) return;
  Window window = std::move(it->second);
  st.windows.erase(it);
  ::unlink(window.socketPath.c_str());
  ::unlink(window.classEntryPath.c_str());
  st.closing.push_back(std::move(window.listenFd));
  {
    MutexLock lock(&window.queue->mutex);
    std::erase_if(window.queue->messages, [&](const MSG& m) { return HandleToDword(m.hwnd) == handle; });
  }
  WakeAcceptor();
}

const WindowClass* FindClassLocked(State& st, LPCWSTR lpClassName) {
  auto value = reinterpret_cast<std::uintptr_t>(lpClassName);
  if (value < 0x10000) {
    for (const auto& [key, cls] : st.classes) {
      if (cls.atom == value) return &cls;
    }
    return nullptr;
  }
  auto it = st.classes.find(platform::FoldAsciiCase(lpClassName));
  return it == st.classes.end() ? nullptr : &it->second;
}

}  // namespace platform::window_internal
