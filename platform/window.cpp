// Windows and window messages over Unix stream sockets (see window.h).
//
// Per process: the classes, the windows (each with its listening socket and
// the queue of the thread that created it) and one acceptor thread, started
// with the first window, that takes the posted records off every listening
// socket and queues them. Per device, below the root:
//   run/windows/HHHHHHHH   a window's listening socket;
//   run/classes/HHHHHHHH   its class name and title (UTF-8, separated by a
//                          zero byte), written whole by rename;
//   run/windows.lock       taken (flock) to create an endpoint or remove a
//                          leftover, so a live endpoint is never removed;
//   run/window-messages    the registered message names, one "HHHH <hex of
//                          the name folded to lower case, as UTF-8>" a line,
//                          read and extended under flock.
//
// Bounds: a thread's queue takes at most kQueueLimit posted messages; while it
// is full the acceptor leaves that window's connections in the backlog, so
// posters wait (and fail after kPostTimeoutMs) instead of memory growing. At
// most kMaxPendingRecords connections may be half-read at once, each for at
// most kRecordTimeoutMs; short or malformed records are dropped.
#include "platform/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/strings.h"

namespace {

constexpr std::size_t kMaxSocketPath = 107;
constexpr std::size_t kQueueLimit = 10000;
constexpr std::size_t kMaxPendingRecords = 64;
constexpr std::size_t kAcceptBatch = 64;  // connections taken off one window before looking at the others
constexpr int kRecordTimeoutMs = 2000;
constexpr int kPostTimeoutMs = 2000;
constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kMaxClassName = 255;
constexpr std::size_t kMaxTitle = 4096;
constexpr std::size_t kMaxClassEntryBytes = 16 * 1024;
constexpr std::size_t kMaxMessageName = 255;
constexpr off_t kMaxMessageTableBytes = 32 * 1024 * 1024;
constexpr UINT kFirstMessageId = 0xC000;
constexpr UINT kLastMessageId = 0xFFFF;
constexpr ATOM kFirstAtom = 0xC000;

// ---- small helpers ----------------------------------------------------------

DWORD TickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

bool SameText(std::u16string_view a, std::u16string_view b) { return FoldCase(a) == FoldCase(b); }

std::string HandleName(DWORD handle) {
  char name[9];
  std::snprintf(name, sizeof name, "%08X", handle);
  return name;
}

// The handle named by a directory entry of exactly 8 upper-case hex digits.
std::optional<DWORD> ParseHandleName(const char* name) {
  if (std::strlen(name) != 8) return std::nullopt;
  DWORD value = 0;
  for (const char* p = name; *p; ++p) {
    int digit = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  return value;
}

bool ValidHandle(DWORD handle) { return handle != 0 && handle != 0xFFFFFFFFu; }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

enum class FdKind { kSocket, kFile };

// Writes all size bytes of data to fd, going on after an interruption; false
// when the descriptor fails. A socket is written with send, so that a peer
// gone away gives EPIPE instead of SIGPIPE.
bool WriteAll(int fd, const void* data, std::size_t size, FdKind kind) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = kind == FdKind::kSocket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a whole file of at most maxBytes; nullopt when it cannot be read or is
// larger.
std::optional<std::string> ReadSmallFile(int fd, std::size_t maxBytes) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Holds an flock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        CloseFd(m_fd);
        m_fd = -1;
        errno = err;
        return;
      }
    }
  }
  ~FileLock() { CloseFd(m_fd); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// ---- device paths -----------------------------------------------------------

// The socket path of a handle in the current device root, or nullopt with the
// last error set (ERROR_INVALID_WINDOW_HANDLE for 0 and 0xFFFFFFFF,
// ERROR_BUFFER_OVERFLOW for a path over the system's limit).
std::optional<std::string> SocketPath(DWORD handle) {
  if (!ValidHandle(handle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return std::nullopt;
  }
  std::string dir = platform::DeviceSubdir("run/windows");
  if (dir.empty()) return std::nullopt;
  std::string path = dir + "/" + HandleName(handle);
  if (path.size() > kMaxSocketPath) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return std::nullopt;
  }
  return path;
}

std::string ClassEntryDir() { return platform::DeviceSubdir("run/classes"); }

std::string WindowsLockPath() {
  std::string run = platform::DeviceSubdir("run");
  return run.empty() ? run : run + "/windows.lock";
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() > kMaxSocketPath) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to a window's socket. Returns the connected descriptor, or -1 with
// errno (ECONNREFUSED or ENOENT: no window there; EAGAIN: its backlog stayed
// full for timeoutMs, or at once when timeoutMs is 0).
int ConnectTo(const std::string& path, int timeoutMs) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeoutMs == 0 ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (timeoutMs > 0) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    CloseFd(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Whether an endpoint accepts connections: connected, or its backlog is full
// (the process lives but is busy).
bool EndpointAlive(const std::string& path) {
  int fd = ConnectTo(path, 0);
  if (fd >= 0) {
    CloseFd(fd);
    return true;
  }
  return errno == EAGAIN;
}

// Removes a dead endpoint and its class entry, under the windows lock, after
// checking again that it is dead.
void RemoveLeftover(DWORD handle) {
  std::optional<std::string> path = SocketPath(handle);
  if (!path) return;
  FileLock lock(WindowsLockPath());
  if (!lock.Held() || EndpointAlive(*path)) return;
  ::unlink(path->c_str());
  std::string classes = ClassEntryDir();
  if (!classes.empty()) ::unlink((classes + "/" + HandleName(handle)).c_str());
}

// ---- process state ----------------------------------------------------------

struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MSG> messages;
  bool quit = false;
  int quitCode = 0;
};

thread_local std::shared_ptr<ThreadQueue> t_queue;

std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
  return t_queue;
}

struct WindowClass {
  std::u16string name;
  WNDPROC proc;
  ATOM atom;
};

struct Window {
  WNDPROC proc;
  std::shared_ptr<ThreadQueue> queue;
  std::thread::id owner;
  int listenFd;
  std::string socketPath;
  std::string classEntryPath;
  bool destroying = false;
};

struct PendingRecord {
  int fd;
  DWORD handle;
  std::array<unsigned char, kRecordSize> bytes;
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
  std::vector<int> closing;  // listening sockets of destroyed windows, closed by the acceptor
  bool acceptorStarted = false;
  std::atomic<int> wakeFd{-1};
  std::atomic<pid_t> ownerPid{0};  // the process that started the acceptor
  AcceptorLists acceptor;          // used by the acceptor thread alone
  // In a child forked without exec: what it inherited, kept but never used
  // again (its locks may be held by threads that did not come along).
  State* inherited = nullptr;
  std::shared_ptr<ThreadQueue> inheritedQueue;
};

std::atomic<State*> g_state{nullptr};

void StartAfreshAfterFork();

// Never destroyed: the acceptor thread may still run while the process exits.
State& TheState() {
  static const bool initialised = [] {
    g_state.store(new State);
    pthread_atfork(nullptr, nullptr, StartAfreshAfterFork);
    return true;
  }();
  (void)initialised;
  return *g_state.load();
}

// A child forked without exec has one thread and none of the parent's
// windows: it keeps the classes, lets go of the parent's listening sockets
// (so that they die with the parent) and starts with an empty table and
// queue. When the parent's table was locked at the fork, it is left as it is.
void StartAfreshAfterFork() {
  State* parent = g_state.load();
  State* fresh = new State;
  if (parent->mutex.try_lock()) {
    for (auto& [handle, window] : parent->windows) CloseFd(window.listenFd);
    for (int fd : parent->closing) CloseFd(fd);
    fresh->classes = parent->classes;
    fresh->nextAtom = parent->nextAtom;
    parent->mutex.unlock();
  }
  CloseFd(parent->wakeFd.load());
  fresh->inherited = parent;
  fresh->inheritedQueue = std::move(t_queue);
  g_state.store(fresh);
}

void WakeAcceptor() {
  int fd = TheState().wakeFd.load();
  if (fd < 0) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

// Appends a message to a queue unless it is full. With force the bound is not
// applied (records the acceptor already took off a socket).
bool Enqueue(ThreadQueue& queue, const MSG& msg, bool force) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (!force && queue.messages.size() >= kQueueLimit) return false;
    queue.messages.push_back(msg);
  }
  queue.ready.notify_all();
  return true;
}

bool QueueFull(ThreadQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.messages.size() >= kQueueLimit;
}

// The procedure of a local window, or nullptr.
WNDPROC ProcedureOf(HWND hWnd) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.windows.find(HandleToDword(hWnd));
  return it == st.windows.end() ? nullptr : it->second.proc;
}

// At exit: a process that ends removes the endpoints of its windows. A child
// forked without exec inherits the table but owns none of them (and may have
// inherited the mutex locked), so it leaves them alone.
void RemoveEndpointsAtExit() {
  State& st = TheState();
  if (::getpid() != st.ownerPid.load()) return;
  std::lock_guard<std::mutex> lock(st.mutex);
  for (auto& [handle, window] : st.windows) {
    ::unlink(window.socketPath.c_str());
    ::unlink(window.classEntryPath.c_str());
  }
}

// ---- the acceptor -----------------------------------------------------------

DWORD Le32(const unsigned char* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// Queues a complete record for its window, if the window still lives and the
// record is well formed (the last 4 bytes zero).
void Deliver(DWORD handle, const std::array<unsigned char, kRecordSize>& bytes) {
  if (Le32(bytes.data() + 12) != 0) return;
  MSG msg{DwordToHwnd(handle), Le32(bytes.data()), Le32(bytes.data() + 4),
          static_cast<LPARAM>(Le32(bytes.data() + 8)), TickCount(), {0, 0}};
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.windows.find(handle);
  if (it == st.windows.end() || it->second.destroying) return;
  Enqueue(*it->second.queue, msg, true);
}

// Reads what a connection has ready. True when it is finished with (record
// delivered, dropped or failed); false when more bytes are awaited.
bool ReadRecord(PendingRecord& record) {
  for (;;) {
    ssize_t n = ::recv(record.fd, record.bytes.data() + record.got, kRecordSize - record.got, 0);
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

// Accepts what waits on a listening socket (as far as the bounds allow).
// Returns false when the process is out of descriptors or memory.
bool AcceptFrom(DWORD handle, int listenFd, std::vector<PendingRecord>& pending) {
  for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    if (!PeerIsTrusted(fd)) {
      CloseFd(fd);
      continue;
    }
    PendingRecord record{fd, handle, {}, 0,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordTimeoutMs)};
    if (!ReadRecord(record)) {
      pending.push_back(record);  // the rest of this window's backlog waits for it
      break;
    }
    CloseFd(fd);
    // Go on while the window's thread has room for more.
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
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
      std::lock_guard<std::mutex> lock(st.mutex);
      for (int fd : st.closing) CloseFd(fd);
      st.closing.clear();
      if (!backOff && pending.size() < kMaxPendingRecords) {
        for (auto& entry : st.windows) {
          const DWORD handle = entry.first;
          auto& window = entry.second;
          // A window's records are taken one after the other, so they keep
          // the order in which they were posted.
          bool busy = std::any_of(pending.begin(), pending.end(),
                                  [&](const PendingRecord& r) { return r.handle == handle; });
          if (busy || window.destroying || QueueFull(*window.queue)) continue;
          fds.push_back({window.listenFd, POLLIN, 0});
          listeners.push_back(handle);
        }
      }
    }
    std::size_t firstPending = fds.size();
    auto now = std::chrono::steady_clock::now();
    int timeoutMs = backOff ? 100 : -1;
    for (const PendingRecord& record : pending) {
      fds.push_back({record.fd, POLLIN, 0});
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
        CloseFd(record.fd);
      } else {
        stillPending.push_back(record);
      }
    }
    pending.swap(stillPending);

    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if ((fds[1 + i].revents & POLLIN) && !AcceptFrom(listeners[i], fds[1 + i].fd, pending)) backOff = true;
    }
  }
}

// Starts the acceptor with the first window. Requires st.mutex held.
bool StartAcceptorLocked(State& st) {
  if (st.acceptorStarted) return true;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  st.wakeFd.store(wake);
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
    CloseFd(wake);
    errno = EAGAIN;
    return false;
  }
  st.acceptorStarted = true;
  st.ownerPid.store(::getpid());
  std::atexit(RemoveEndpointsAtExit);
  return true;
}

// ---- endpoints --------------------------------------------------------------

DWORD RandomHandle() {
  thread_local std::mt19937 generator{std::random_device{}()};
  for (;;) {
    DWORD value = static_cast<DWORD>(generator());
    if (ValidHandle(value)) return value;
  }
}

void ReportPathTooLong() {
  std::string root = platform::DeviceRoot();
  std::string line = "ERROR CreateWindowExW: the device root " + root + " is too long for window sockets (" +
                     std::to_string(root.size() + std::strlen("/run/windows/HHHHHHHH")) +
                     " bytes, the system's limit is " + std::to_string(kMaxSocketPath) + ")\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

struct Endpoint {
  DWORD handle;
  int fd;
  std::string path;
};

// Binds and listens on a fresh handle's socket, under the windows lock.
std::optional<Endpoint> CreateEndpoint() {
  std::string lockPath = WindowsLockPath();
  if (lockPath.empty()) return std::nullopt;
  FileLock lock(lockPath);
  if (!lock.Held()) {
    platform::SetLastErrorFromErrno(errno);
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 32; ++attempt) {
    DWORD handle = RandomHandle();
    std::optional<std::string> path = SocketPath(handle);
    if (!path) {
      if (GetLastError() == ERROR_BUFFER_OVERFLOW) ReportPathTooLong();
      return std::nullopt;
    }
    sockaddr_un address;
    FillAddress(*path, &address);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      platform::SetLastErrorFromErrno(errno);
      return std::nullopt;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int err = errno;
      CloseFd(fd);
      if (err != EADDRINUSE) {
        platform::SetLastErrorFromErrno(err);
        return std::nullopt;
      }
      if (!EndpointAlive(*path)) ::unlink(path->c_str());  // a leftover; we hold the lock
      continue;
    }
    ::chmod(path->c_str(), 0600);
    if (::listen(fd, SOMAXCONN) != 0) {
      platform::SetLastErrorFromErrno(errno);
      CloseFd(fd);
      ::unlink(path->c_str());
      return std::nullopt;
    }
    return Endpoint{handle, fd, *path};
  }
  SetLastError(ERROR_GEN_FAILURE);
  return std::nullopt;
}

// Writes run/classes/HHHHHHHH whole (a temporary file renamed into place).
bool WriteClassEntry(const std::string& entryPath, const std::u16string& className, const std::u16string& title) {
  std::string content = platform::Utf16ToUtf8(className);
  content.push_back('\0');
  content += platform::Utf16ToUtf8(title);
  std::string temporary = entryPath + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = WriteAll(fd, content.data(), content.size(), FdKind::kFile);
  int err = errno;
  CloseFd(fd);
  if (!written || ::rename(temporary.c_str(), entryPath.c_str()) != 0) {
    err = written ? errno : err;
    ::unlink(temporary.c_str());
    errno = err;
    return false;
  }
  return true;
}

struct ClassEntry {
  std::u16string className;
  std::u16string title;
};

std::optional<ClassEntry> ReadClassEntry(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content = ReadSmallFile(fd, kMaxClassEntryBytes);
  CloseFd(fd);
  if (!content) return std::nullopt;
  std::size_t zero = content->find('\0');
  if (zero == std::string::npos) return std::nullopt;
  return ClassEntry{platform::Utf8ToUtf16(content->substr(0, zero)), platform::Utf8ToUtf16(content->substr(zero + 1))};
}

// Ends a window's presence: out of the table, endpoint and class entry
// removed, its queued messages dropped. Requires st.mutex held.
void RemoveWindowLocked(State& st, DWORD handle) {
  auto it = st.windows.find(handle);
  if (it == st.windows.end()) return;
  Window window = it->second;
  st.windows.erase(it);
  ::unlink(window.socketPath.c_str());
  ::unlink(window.classEntryPath.c_str());
  st.closing.push_back(window.listenFd);
  {
    std::lock_guard<std::mutex> lock(window.queue->mutex);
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
  auto it = st.classes.find(FoldCase(lpClassName));
  return it == st.classes.end() ? nullptr : &it->second;
}

// ---- registered messages ----------------------------------------------------

std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// The id of a "HHHH key" line, or 0 when the line is not one.
UINT ParseMessageLine(const std::string& line, std::string* key) {
  if (line.size() < 6 || line[4] != ' ') return 0;
  UINT id = 0;
  for (int i = 0; i < 4; ++i) {
    char c = line[static_cast<std::size_t>(i)];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    id = (id << 4) | static_cast<UINT>(digit);
  }
  if (id < kFirstMessageId) return 0;
  *key = line.substr(5);
  return id;
}

}  // namespace

// ---- the calls --------------------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr || lpWndClass->lpszClassName == nullptr ||
      reinterpret_cast<std::uintptr_t>(lpWndClass->lpszClassName) < 0x10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name(lpWndClass->lpszClassName);
  if (name.empty() || name.size() > kMaxClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  std::u16string key = FoldCase(name);
  if (st.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  if (st.nextAtom == 0) {  // every atom of the process handed out
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ATOM atom = st.nextAtom++;
  st.classes.emplace(key, WindowClass{name, lpWndClass->lpfnWndProc, atom});
  return atom;
}

HWND CreateWindowExW(DWORD /*dwExStyle*/, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD /*dwStyle*/,
                     int /*X*/, int /*Y*/, int /*nWidth*/, int /*nHeight*/, HWND /*hWndParent*/,
                     HMENU /*hMenu*/, HINSTANCE /*hInstance*/, LPVOID /*lpParam*/) {
  State& st = TheState();
  std::u16string className;
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    const WindowClass* cls = lpClassName ? FindClassLocked(st, lpClassName) : nullptr;
    if (cls == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    className = cls->name;
    proc = cls->proc;
  }
  std::u16string title = lpWindowName ? std::u16string(lpWindowName) : std::u16string();
  if (title.size() > kMaxTitle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string classes = ClassEntryDir();
  if (classes.empty()) return nullptr;

  std::optional<Endpoint> endpoint = CreateEndpoint();
  if (!endpoint) return nullptr;
  std::string entryPath = classes + "/" + HandleName(endpoint->handle);
  if (!WriteClassEntry(entryPath, className, title)) {
    platform::SetLastErrorFromErrno(errno);
    ::unlink(endpoint->path.c_str());
    CloseFd(endpoint->fd);
    return nullptr;
  }
  HWND hWnd = DwordToHwnd(endpoint->handle);
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!StartAcceptorLocked(st)) {
      platform::SetLastErrorFromErrno(errno);
      ::unlink(endpoint->path.c_str());
      ::unlink(entryPath.c_str());
      CloseFd(endpoint->fd);
      return nullptr;
    }
    st.windows[endpoint->handle] =
        Window{proc, CurrentQueue(), std::this_thread::get_id(), endpoint->fd, endpoint->path, entryPath};
  }
  WakeAcceptor();

  if (proc(hWnd, WM_CREATE, 0, 0) == -1) {
    std::lock_guard<std::mutex> lock(st.mutex);
    RemoveWindowLocked(st, endpoint->handle);
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return hWnd;
}

BOOL DestroyWindow(HWND hWnd) {
  State& st = TheState();
  DWORD handle = HandleToDword(hWnd);
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.windows.find(handle);
    if (it == st.windows.end() || it->second.destroying) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (it->second.owner != std::this_thread::get_id()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    it->second.destroying = true;
    proc = it->second.proc;
  }
  proc(hWnd, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> lock(st.mutex);
  RemoveWindowLocked(st, handle);
  return TRUE;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  std::string classes = ClassEntryDir();
  if (classes.empty()) return nullptr;
  DIR* dir = ::opendir(classes.c_str());
  if (dir == nullptr) {
    platform::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  std::vector<DWORD> handles;
  while (dirent* entry = ::readdir(dir)) {
    if (std::optional<DWORD> handle = ParseHandleName(entry->d_name)) handles.push_back(*handle);
  }
  ::closedir(dir);
  std::sort(handles.begin(), handles.end());

  for (DWORD handle : handles) {
    std::optional<ClassEntry> entry = ReadClassEntry(classes + "/" + HandleName(handle));
    if (!entry) continue;
    if (lpClassName && !SameText(entry->className, lpClassName)) continue;
    if (lpWindowName && !SameText(entry->title, lpWindowName)) continue;
    if (IsWindow(DwordToHwnd(handle))) return DwordToHwnd(handle);
    RemoveLeftover(handle);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL IsWindow(HWND hWnd) {
  DWORD savedError = GetLastError();
  std::optional<std::string> path = SocketPath(HandleToDword(hWnd));
  SetLastError(savedError);
  if (!path) return FALSE;
  {
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.windows.find(HandleToDword(hWnd));
    if (it != st.windows.end() && it->second.socketPath == *path) return TRUE;
  }
  return EndpointAlive(*path) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  MSG msg{hWnd, Msg, wParam, lParam, TickCount(), {0, 0}};
  if (hWnd == nullptr) {
    if (Enqueue(*CurrentQueue(), msg, false)) return TRUE;
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  DWORD handle = HandleToDword(hWnd);
  std::optional<std::string> path = SocketPath(handle);
  if (!path) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.windows.find(handle);
    if (it != st.windows.end() && it->second.socketPath == *path) {
      if (it->second.destroying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      if (Enqueue(*it->second.queue, msg, false)) return TRUE;
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
  }

  int fd = ConnectTo(*path, kPostTimeoutMs);
  if (fd < 0) {
    SetLastError(errno == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  unsigned char record[kRecordSize] = {};
  DWORD words[3] = {Msg, wParam, static_cast<DWORD>(lParam)};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) record[w * 4 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
  }
  bool sent = WriteAll(fd, record, sizeof record, FdKind::kSocket);
  CloseFd(fd);
  if (!sent) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->quit = true;
    queue->quitCode = nExitCode;
  }
  queue->ready.notify_all();
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  if (hWnd != nullptr) {
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.windows.find(HandleToDword(hWnd));
    if (it == st.windows.end() || it->second.queue != queue) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  bool anyId = wMsgFilterMin == 0 && wMsgFilterMax == 0;
  auto matches = [&](const MSG& m) {
    if (m.message == WM_QUIT) return true;
    if (hWnd != nullptr && m.hwnd != hWnd) return false;
    return anyId || (m.message >= wMsgFilterMin && m.message <= wMsgFilterMax);
  };

  std::unique_lock<std::mutex> lock(queue->mutex);
  for (;;) {
    auto it = std::find_if(queue->messages.begin(), queue->messages.end(), matches);
    if (it != queue->messages.end()) {
      *lpMsg = *it;
      bool wasFull = queue->messages.size() == kQueueLimit;
      queue->messages.erase(it);
      lock.unlock();
      if (wasFull) WakeAcceptor();
      return lpMsg->message == WM_QUIT ? 0 : 1;
    }
    if (queue->quit) {
      queue->quit = false;
      *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, TickCount(), {0, 0}};
      return 0;
    }
    queue->ready.wait(lock);
  }
}

BOOL TranslateMessage(const MSG* /*lpMsg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
  WNDPROC proc = ProcedureOf(lpMsg->hwnd);
  return proc ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

LRESULT DefWindowProcW(HWND /*hWnd*/, UINT /*Msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/) { return 0; }

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (lpString == nullptr || *lpString == 0 || std::char_traits<char16_t>::length(lpString) > kMaxMessageName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string key = HexOf(platform::Utf16ToUtf8(FoldCase(lpString)));
  std::string run = platform::DeviceSubdir("run");
  if (run.empty()) return 0;
  FileLock table(run + "/window-messages");
  if (!table.Held()) {
    platform::SetLastErrorFromErrno(errno);
    return 0;
  }
  std::optional<std::string> content = ReadSmallFile(table.Fd(), kMaxMessageTableBytes);
  if (!content) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  std::set<UINT> used;
  std::size_t start = 0;
  while (start < content->size()) {
    std::size_t end = content->find('\n', start);
    std::string line = content->substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? content->size() : end + 1;
    std::string lineKey;
    UINT id = ParseMessageLine(line, &lineKey);
    if (id == 0) continue;  // not a table line: ignored
    if (lineKey == key) return id;
    used.insert(id);
  }
  UINT id = kFirstMessageId;
  while (id <= kLastMessageId && used.count(id) != 0) ++id;
  if (id > kLastMessageId) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%04X ", id);
  std::string line = (content->empty() || content->back() == '\n' ? "" : "\n") + std::string(prefix) + key + "\n";
  if (::lseek(table.Fd(), 0, SEEK_END) < 0 || !WriteAll(table.Fd(), line.data(), line.size(), FdKind::kFile)) {
    platform::SetLastErrorFromErrno(errno);
    return 0;
  }
  return id;
}

HGDIOBJ GetStockObject(int i) {
  static int whiteBrush;
  return i == WHITE_BRUSH ? static_cast<HGDIOBJ>(&whiteBrush) : nullptr;
}
