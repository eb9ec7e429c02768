// The members of a network and the file that keeps them across restarts:
// NETDIR/members, one member a line,
//   NUMBER ADDRESS ROOT
// ("+15555550101 127.0.0.2 /home/u/phones/a"), the root the rest of the line.
// The file is rewritten whole (a new file renamed over the old), so a crash
// leaves the old list or the new one. Also the choice of a free number and a
// free address for a device that joins.
//
// Contract: pure but for LoadMembers and SaveMembers; no I/O follows a link
// at the file itself. A line that does not read is skipped with a problem
// line, so one bad line loses one member, never the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/SimNetwork.h"

namespace simnet {

struct MemberRecord {
  Number number;
  std::string address;  // "127.0.0.N", N from 2
  std::string root;     // the device root, absolute
};

// The first number a network gives, and where it counts up from.
inline constexpr const char* kFirstMemberNumber = "+15555550101";

// "127.0.0.N" with N 2..254 (no leading zeros); false for anything else.
bool IsMemberAddress(std::string_view text);

// A root the member list can hold: absolute, no control characters, at most
// 4096 bytes.
bool IsMemberRoot(std::string_view root);

// The lowest number from kFirstMemberNumber up that no member has.
Number FreeNumber(const std::vector<MemberRecord>& members);

// The lowest 127.0.0.N (N from 2) that no member has; empty when all are taken.
std::string FreeAddress(const std::vector<MemberRecord>& members);

// Reads the list at `path` (no file: no members). Problems with single lines
// go to *pProblems, one line each; false (with *pProblem) when the file
// cannot be read at all.
bool LoadMembers(const std::string& path, std::vector<MemberRecord>* pMembers, std::vector<std::string>* pProblems,
                 std::string* pProblem);

// Writes the list to `path` (mode 0600) by renaming a new file over it.
bool SaveMembers(const std::string& path, const std::vector<MemberRecord>& members, std::string* pProblem);

// The members' lines, as SaveMembers writes them.
std::string FormatMembers(const std::vector<MemberRecord>& members);

// Reads one line (without its newline); std::nullopt when it does not read.
std::optional<MemberRecord> ParseMemberLine(std::string_view line);

}  // namespace simnet
