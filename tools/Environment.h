// What the tool finds out about its surroundings to explain a failure in
// one line: whether the device root can be a device at all, and which process
// holds a TCP port or a Unix socket (as far as Linux tells: /proc/net/tcp and
// /proc/net/unix give the socket's inode, /proc/PID/fd the processes that
// hold it; another user's processes stay hidden).
//
// Contract: nothing here creates, changes or prints anything.
#pragma once

#include <netinet/in.h>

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

// The socket listening on TCP `port` that holds it for the IPv4 `address`:
// one bound to that address, or to a wildcard one (0.0.0.0, ::, or the
// IPv4-mapped form of the address), which takes the port on every address.
// False when there is none: another address's listener on the same port
// (another device's daemon) does not count. *pHolder, when given, gets the
// process holding it, or nullopt when Linux does not tell.
bool TcpPortListening(in_addr address, std::uint16_t port, std::optional<SocketHolder>* pHolder);
// The same for a listener on any local address (IPv4 or IPv6).
bool TcpPortListening(std::uint16_t port, std::optional<SocketHolder>* pHolder);

// The same for a Unix stream socket listening at `path`.
bool UnixSocketListening(const std::string& path, std::optional<SocketHolder>* pHolder);

// The inode of the listening socket on TCP `port` in the text of
// /proc/net/tcp or /proc/net/tcp6, or 0 when none is listed: on any local
// address, or, with `address`, one that holds the port for it as
// TcpPortListening says.
unsigned long ListeningTcpInode(const std::string& procNetTcp, std::uint16_t port);
unsigned long ListeningTcpInode(const std::string& procNetTcp, in_addr address, std::uint16_t port);

// The inode of the listening socket at `path` in the text of
// /proc/net/unix, or 0 when none is listed.
unsigned long ListeningUnixInode(const std::string& procNetUnix, const std::string& path);

}  // namespace tools
