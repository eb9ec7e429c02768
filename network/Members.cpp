// The member list (see Members.h).
#include "network/Members.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_io.h"

namespace simnet {
namespace {

bool Taken(const std::vector<MemberRecord>& members, const Number& number) {
  for (const MemberRecord& member : members) {
    if (member.number.digits == number.digits) return true;
  }
  return false;
}

std::string Problem(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

bool IsMemberAddress(std::string_view text) {
  constexpr std::string_view kPrefix = "127.0.0.";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view last = text.substr(kPrefix.size());
  if (last.empty() || last.size() > 3 || (last.size() > 1 && last[0] == '0')) return false;
  int value = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 2 && value <= 254;
}

bool IsMemberRoot(std::string_view root) {
  if (root.empty() || root[0] != '/' || root.size() > 4096) return false;
  for (char c : root) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Number FreeNumber(const std::vector<MemberRecord>& members) {
  Number number = *ParseNumber(kFirstMemberNumber);
  // Counts up in the last digits; there are far fewer members than numbers.
  while (Taken(members, number)) {
    std::string& digits = number.digits;
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  return number;
}

std::string FreeAddress(const std::vector<MemberRecord>& members) {
  for (int n = 2; n <= 254; ++n) {
    const std::string address = "127.0.0." + std::to_string(n);
    bool bTaken = false;
    for (const MemberRecord& member : members) bTaken = bTaken || member.address == address;
    if (!bTaken) return address;
  }
  return "";
}

std::optional<MemberRecord> ParseMemberLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<Number> number = ParseNumber(line.substr(0, first));
  const std::string_view address = line.substr(first + 1, second - first - 1);
  const std::string_view root = line.substr(second + 1);
  if (!number || !IsMemberAddress(address) || !IsMemberRoot(root)) return std::nullopt;
  return MemberRecord{*number, std::string(address), std::string(root)};
}

std::string FormatMembers(const std::vector<MemberRecord>& members) {
  std::string text;
  for (const MemberRecord& member : members) {
    text += member.number.Text() + " " + member.address + " " + member.root + "\n";
  }
  return text;
}

bool LoadMembers(const std::string& path, std::vector<MemberRecord>* pMembers, std::vector<std::string>* pProblems,
                 std::string* pProblem) {
  pMembers->clear();
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) {
    if (errno == ENOENT) return true;
    *pProblem = Problem("cannot read " + path, errno);
    return false;
  }
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 24)) {
    *pProblem = path + " is not a member list (remove it, then join the devices again)";
    return false;
  }
  std::string text;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pProblem = Problem("cannot read " + path, errno);
      return false;
    }
    if (n == 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  std::size_t lineNumber = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++lineNumber;
    const std::string_view line(text.data() + start, end - start);
    if (!line.empty()) {
      std::optional<MemberRecord> member = ParseMemberLine(line);
      if (member && !Taken(*pMembers, member->number)) {
        pMembers->push_back(std::move(*member));
      } else {
        pProblems->push_back(path + " line " + std::to_string(lineNumber) + " is no member; skipped");
      }
    }
    start = end + 1;
  }
  return true;
}

bool SaveMembers(const std::string& path, const std::vector<MemberRecord>& members, std::string* pProblem) {
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  const platform::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    *pProblem = Problem("cannot write " + fresh, errno);
    return false;
  }
  const std::string text = FormatMembers(members);
  if (!platform::WriteAll(fd.Get(), text.data(), text.size()) || ::fsync(fd.Get()) != 0 ||
      ::rename(fresh.c_str(), path.c_str()) != 0) {
    *pProblem = Problem("cannot write " + path, errno);
    return false;
  }
  return true;
}

}  // namespace simnet
