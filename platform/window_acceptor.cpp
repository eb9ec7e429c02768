// The acceptor thread: takes the posted records off every listening socket
// of the process and queues them (see window_internal.h).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/window_state.h"

namespace platform::window_internal {
namespace {

constexpr std::size_t kAcceptBatch = 64;  // connections taken off one window before looking at the others

// Queues a complete record for its window, if the window still lives and the
// record is well formed.
void Deliver(DWORD handle, const Record& bytes) {
  if (coding::DecodeFixed32LE(bytes.data() + kRecordZeroOffset) != 0) return;
  MSG msg{DwordToHwnd(handle),
          coding::DecodeFixed32LE(bytes.data() + kRecordMessageOffset),
          coding::DecodeFixed32LE(bytes.data() + kRecordWParamOffset),
          static_cast<LPARAM>(coding::DecodeFixed32LE(bytes.data() + kRecordLParamOffset)),
          TickCount(),
          {0, 0}};
  State& st = TheState();
  MutexLock lock(&st.mutex);
  auto it = st.windows.find(handle);
  if (it == st.windows.end() || it->second.destroying) return;
  Enqueue(*it->second.queue, msg, true);
}

// Reads what a connection has ready. True when it is finished with (record
// delivered, dropped or failed); false when more bytes are awaited.
bool ReadRecord(PendingRecord& record) {
  for (;;) {
    ssize_t n = ::recv(record.fd.Get(), record.bytes.data() + record.got, kRecordSize - record.got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // closed before a whole record, or failed: dropped
    record.got += static_cast<std::size_t>(n);
    if (record.got == kRecordSize) {
      Deliver(record.handle, record.bytes);
      return true;
    }
  }
}

bool PeerIsTrusted(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

// Reads on the half-read records of one window, in the order they were
// accepted; the finished ones leave the list.
void ReadPendingOf(DWORD handle, std::vector<PendingRecord>& pending) {
  auto kept = pending.begin();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->handle == handle && ReadRecord(*it)) continue;  // finished: its descriptor closes below
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  pending.erase(kept, pending.end());
}

// Accepts what waits on a listening socket (as far as the bounds allow).
// Returns false when the process is out of descriptors or memory.
bool AcceptFrom(DWORD handle, int listenFd, std::vector<PendingRecord>& pending) {
  for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
    UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    if (!PeerIsTrusted(fd.Get())) continue;  // hung up on
    // A window's records keep the order of their posts: a poster that
    // connected before this one had written its whole record by the time
    // this one connected, so the earlier connections are read first.
    ReadPendingOf(handle, pending);
    PendingRecord record{std::move(fd),
                         handle,
                         {},
                         0,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordTimeoutMs)};
    if (!ReadRecord(record)) {
      // The rest of the record is awaited beside the other connections; at
      // the bound, the one that has waited longest is dropped.
      if (pending.size() >= kMaxPendingRecords) pending.erase(pending.begin());
      pending.push_back(std::move(record));
      continue;
    }
    record.fd.Reset();
    // Go on while the window's thread has room for more.
    State& st = TheState();
    MutexLock lock(&st.mutex);
    auto it = st.windows.find(handle);
    if (it == st.windows.end() || QueueFull(*it->second.queue)) break;
  }
  return true;
}

void AcceptorLoop() {
  State& st = TheState();
  std::vector<PendingRecord>& pending = st.acceptor.pending;
  std::vector<PendingRecord>& stillPending = st.acceptor.stillPending;
  std::vector<pollfd>& fds = st.acceptor.fds;
  std::vector<DWORD>& listeners = st.acceptor.listeners;
  bool backOff = false;
  for (;;) {
    fds.assign({{st.wakeFd.load(), POLLIN, 0}});
    listeners.clear();
    {
      MutexLock lock(&st.mutex);
      st.closing.clear();
      if (!backOff) {
        for (auto& entry : st.windows) {
          const DWORD handle = entry.first;
          auto& window = entry.second;
          if (window.destroying || QueueFull(*window.queue)) continue;
          fds.push_back({window.listenFd.Get(), POLLIN, 0});
          listeners.push_back(handle);
        }
      }
    }
    std::size_t firstPending = fds.size();
    auto now = std::chrono::steady_clock::now();
    int timeoutMs = backOff ? 100 : -1;
    for (const PendingRecord& record : pending) {
      fds.push_back({record.fd.Get(), POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(record.deadline - now).count();
      int leftMs = static_cast<int>(std::max<long long>(0, left)) + 1;
      timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
    }
    backOff = false;
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      backOff = true;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(fds[0].fd, &count, sizeof count);
      (void)ignored;
    }

    now = std::chrono::steady_clock::now();
    stillPending.clear();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingRecord& record = pending[i];
      bool done = (fds[firstPending + i].revents != 0 && ReadRecord(record)) || now >= record.deadline;
      if (done) {
        record.fd.Reset();
      } else {
        stillPending.push_back(std::move(record));
      }
    }
    pending.swap(stillPending);

    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if ((fds[1 + i].revents & POLLIN) && !AcceptFrom(listeners[i], fds[1 + i].fd, pending)) backOff = true;
    }
  }
}

}  // namespace

bool StartAcceptorLocked(State& st) {
  if (st.acceptorStarted) return true;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return false;
  st.wakeFd.store(wake.Get());
  // The acceptor takes no signals: they stay for the threads that wait for them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    std::thread(AcceptorLoop).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    st.wakeFd.store(-1);
    errno = EAGAIN;
    return false;  // wake closes with errno kept
  }
  st.wakeFd.store(wake.Release());
  st.acceptorStarted = true;
  st.ownerPid.store(::getpid());
  std::atexit(RemoveEndpointsAtExit);
  return true;
}

}  // namespace platform::window_internal
