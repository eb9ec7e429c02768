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
// posters wait (and fail after kPostTimeoutMs) instead of memory growing. A
// connection holds at most one record's bytes. At most kMaxPendingRecords
// connections of the process may be half-read at once, each for at most
// kRecordTimeoutMs, and reading them holds no other connection up: when
// that many wait, the one waiting longest is dropped for the next, so that
// peers which send part of a record and stall can neither fill the backlog
// nor keep a whole record (a stop request) from being taken in time. Short
// or malformed records are dropped.
//
// The window layer is split by concern, and this header is what the parts
// share; nothing outside platform/window*.cpp includes it:
//   window_paths.cpp     handle names, device paths, endpoints and class
//                        entries;
//   window_state.cpp     the process's classes, windows and queues, and the
//                        fresh start of a forked child (window_state.h);
//   window_acceptor.cpp  the acceptor thread;
//   window_messages.cpp  the registered-message table;
//   window.cpp           the calls of window.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix_io.h"
#include "platform/window.h"

namespace platform::window_internal {

// The bounds above.
constexpr std::size_t kQueueLimit = 10000;
constexpr std::size_t kMaxPendingRecords = 64;
constexpr int kRecordTimeoutMs = 1000;
constexpr int kPostTimeoutMs = 2000;

// ---- the message record -----------------------------------------------------

// What a poster writes to a window's socket and the acceptor reads: the
// message id, wParam and lParam as 32-bit little-endian numbers
// (platform/coding.h), then 4 zero bytes. A record whose zero bytes are not
// zero is malformed.
constexpr std::size_t kRecordMessageOffset = 0;
constexpr std::size_t kRecordWParamOffset = 4;
constexpr std::size_t kRecordLParamOffset = 8;
constexpr std::size_t kRecordZeroOffset = 12;
constexpr std::size_t kRecordSize = 16;
static_assert(kRecordZeroOffset + 4 == kRecordSize, "the fields fill the record");
using Record = std::array<std::uint8_t, kRecordSize>;

// ---- handle names and device paths (window_paths.cpp) -----------------------

// A handle as the name of its socket and class entry: 8 upper-case hex digits.
std::string HandleName(DWORD handle);

// The handle named by a directory entry of exactly 8 upper-case hex digits.
std::optional<DWORD> ParseHandleName(const char* name);

// The socket path of a handle in the current device root, or nullopt with the
// last error set (ERROR_INVALID_WINDOW_HANDLE for 0 and 0xFFFFFFFF,
// ERROR_BUFFER_OVERFLOW for a path over the system's limit).
std::optional<std::string> SocketPath(DWORD handle);

// The directory of the class entries, or "" with the last error set.
std::string ClassEntryDir();

// Connects to a window's socket. Returns the connected descriptor, or an
// invalid one with errno (ECONNREFUSED or ENOENT: no window there; EAGAIN: its
// backlog stayed full for timeoutMs, or at once when timeoutMs is 0).
UniqueFd ConnectTo(const std::string& path, int timeoutMs);

// Whether an endpoint accepts connections: connected, or its backlog is full
// (the process lives but is busy).
bool EndpointAlive(const std::string& path);

// Removes a dead endpoint and its class entry, under the windows lock, after
// checking again that it is dead.
void RemoveLeftover(DWORD handle);

// ---- endpoints and class entries (window_paths.cpp) -------------------------

struct Endpoint {
  DWORD handle;
  UniqueFd fd;  // the listening socket
  std::string path;
};

// Binds and listens on a fresh handle's socket, under the windows lock.
std::optional<Endpoint> CreateEndpoint();

// Writes run/classes/HHHHHHHH whole (a temporary file renamed into place).
bool WriteClassEntry(const std::string& entryPath, const std::u16string& className, const std::u16string& title);

struct ClassEntry {
  std::u16string className;
  std::u16string title;
};

// The class name and title of a class entry; nullopt when it cannot be read
// or is not one.
std::optional<ClassEntry> ReadClassEntry(const std::string& path);

}  // namespace platform::window_internal
