// What the tool finds out about its surroundings to explain a failure in
// one line: whether the device root can be a device at all, and which process
// holds a TCP port or a Unix socket (as far as Linux tells: /proc/net/tcp and
// /proc/net/unix give the socket's inode, /proc/PID/fd the processes that
// hold it; another user's processes stay hidden).
//
// Contract: nothing here creates, changes or prints anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

// Why `root` cannot be a device root: it is not a directory, a directory on
// its path is a file, or the path cannot be searched. Empty when it is a
// directory or could be made as one (it may be missing).
std::string DeviceRootProblem(const std::string& root);

// A process that holds a socket.
struct SocketHolder {
  int pid = 0;
  std::string command;  // its name (/proc/PID/comm)
};

// "pid 123 (ostrid-daemon)".
std::string HolderText(const SocketHolder& holder);

// The socket listening on TCP `port` (any local address, IPv4 or IPv6):
// false when there is none. *pHolder, when given, gets the process holding
// it, or nullopt when Linux does not tell.
bool TcpPortListening(std::uint16_t port, std::optional<SocketHolder>* pHolder);

// The same for a Unix stream socket listening at `path`.
bool UnixSocketListening(const std::string& path, std::optional<SocketHolder>* pHolder);

// The inode of the listening socket on TCP `port` in the text of
// /proc/net/tcp or /proc/net/tcp6, or 0 when none is listed.
unsigned long ListeningTcpInode(const std::string& procNetTcp, std::uint16_t port);

// The inode of the listening socket at `path` in the text of
// /proc/net/unix, or 0 when none is listed.
unsigned long ListeningUnixInode(const std::string& procNetUnix, const std::string& path);

}  // namespace tools
