// The tool's look at its surroundings (see Environment.h).
#include "tools/Environment.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tools {
namespace {

constexpr const char* kTcpListen = "0A";
// __SO_ACCEPTCON in /proc/net/unix's flags: the socket listens.
constexpr unsigned long kUnixAcceptCon = 0x10000;

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

unsigned long ParseUnsigned(const std::string& text, int base) {
  if (text.empty()) return 0;
  char* pEnd = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &pEnd, base);
  return *pEnd == '\0' ? value : 0;
}

// The process holding the socket with this inode, looked for in every
// process's descriptors that can be read. This process is skipped: it holds
// the socket only when it inherited the descriptor from the one that made it.
std::optional<SocketHolder> HolderOf(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<SocketHolder> found;
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    int pid = static_cast<int>(ParseUnsigned(entry->d_name, 10));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      char link[64];
      ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0 || target.compare(0, std::string::npos, link, static_cast<std::size_t>(n)) != 0) continue;
      std::string command = ReadText("/proc/" + std::string(entry->d_name) + "/comm");
      while (!command.empty() && command.back() == '\n') command.pop_back();
      found = SocketHolder{pid, command};
      break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// Whether the local address of a /proc/net/tcp or tcp6 line ("0100007F",
// or 32 digits: four 32-bit words) holds a port for `address`. The kernel
// prints each word of the address as it lies in memory, so the words compare
// with values in network byte order read on this host.
bool HoldsFor(const std::string& hex, const std::optional<in_addr>& address) {
  if (!address) return true;
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::uint32_t words[4] = {};
  for (std::size_t i = 0; i < hex.size() / 8; ++i) {
    const std::string word = hex.substr(i * 8, 8);
    if (word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    words[i] = static_cast<std::uint32_t>(std::strtoul(word.c_str(), nullptr, 16));
  }
  if (hex.size() == 8) return words[0] == 0 || words[0] == address->s_addr;
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) return true;  // ::
  return words[2] == htonl(0x0000FFFFu) && words[3] == address->s_addr;
}

unsigned long FindListeningTcpInode(const std::string& procNetTcp, const std::optional<in_addr>& address,
                                    std::uint16_t port) {
  std::istringstream in(procNetTcp);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 10 || fields[3] != kTcpListen) continue;
    std::size_t colon = fields[1].rfind(':');
    if (colon == std::string::npos || ParseUnsigned(fields[1].substr(colon + 1), 16) != port) continue;
    if (!HoldsFor(fields[1].substr(0, colon), address)) continue;
    return ParseUnsigned(fields[9], 10);
  }
  return 0;
}

bool Report(unsigned long inode, std::optional<SocketHolder>* pHolder) {
  if (inode == 0) return false;
  if (pHolder != nullptr) *pHolder = HolderOf(inode);
  return true;
}

}  // namespace

std::string DeviceRootProblem(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? "" : "the device root " + root + " is a file, not a directory";
  }
  if (errno == ENOENT) return "";
  const int err = errno;
  if (err == ENOTDIR) {
    for (std::size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
      const std::string prefix = root.substr(0, slash);
      if (::stat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return "the device root " + root + " lies under the file " + prefix + ", not a directory";
      }
    }
  }
  return "cannot reach the device root " + root + ": " + std::strerror(err);
}

std::string HolderText(const SocketHolder& holder) {
  return "pid " + std::to_string(holder.pid) + " (" + holder.command + ")";
}

unsigned long ListeningTcpInode(const std::string& procNetTcp, std::uint16_t port) {
  return FindListeningTcpInode(procNetTcp, std::nullopt, port);
}

unsigned long ListeningTcpInode(const std::string& procNetTcp, in_addr address, std::uint16_t port) {
  return FindListeningTcpInode(procNetTcp, address, port);
}

unsigned long ListeningUnixInode(const std::string& procNetUnix, const std::string& path) {
  std::istringstream in(procNetUnix);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 8) continue;
    std::string shown = fields[7];  // a path with blanks is split into fields
    for (std::size_t i = 8; i < fields.size(); ++i) shown += " " + fields[i];
    if (shown != path) continue;
    if ((ParseUnsigned(fields[3], 16) & kUnixAcceptCon) == 0) continue;
    return ParseUnsigned(fields[6], 10);
  }
  return 0;
}

bool TcpPortListening(in_addr address, std::uint16_t port, std::optional<SocketHolder>* pHolder) {
  unsigned long inode = ListeningTcpInode(ReadText("/proc/net/tcp"), address, port);
  if (inode == 0) inode = ListeningTcpInode(ReadText("/proc/net/tcp6"), address, port);
  return Report(inode, pHolder);
}

bool TcpPortListening(std::uint16_t port, std::optional<SocketHolder>* pHolder) {
  unsigned long inode = ListeningTcpInode(ReadText("/proc/net/tcp"), port);
  if (inode == 0) inode = ListeningTcpInode(ReadText("/proc/net/tcp6"), port);
  return Report(inode, pHolder);
}

bool UnixSocketListening(const std::string& path, std::optional<SocketHolder>* pHolder) {
  return Report(ListeningUnixInode(ReadText("/proc/net/unix"), path), pHolder);
}

}  // namespace tools
