// `ostrid daemon messages`: what the message store holds, read from store.db
// without taking anything (tools/DaemonMessages.cpp).
//
// The file is read by the store's own reader (daemon/MsgStoreDisk.h),
// read-only and never created, whether the daemon runs or not. Stored
// messages are listed one each; the waiting segments of one concatenated
// message are listed together as one entry with the parts received so far.
#pragma once

#include <string>
#include <vector>

#include "daemon/MsgStoreBackend.h"

namespace tools {

// One entry of the listing.
struct StoreEntry {
  int nSlot = -1;         // the slot (for waiting parts, the lowest of their slots)
  bool bWaiting = false;  // parts of a concatenated message still missing
  SmsMsg msg;             // for waiting parts: the first received, payloads of all in part order
  int nPartsReceived = 1;
  int nPartsExpected = 1;
};

// The entries of the store's contents, in slot order.
std::vector<StoreEntry> StoreEntries(const MsgStoreContents& contents);

// The plain listing: per entry "slot: N" then one "key: value" line each
// (state, port, sender, time in ISO-8601 local time, parts, size in bytes,
// binary: no|yes, text or data in hex), entries separated by a blank line;
// "no messages" for none.
std::string StoreEntriesText(const std::vector<StoreEntry>& entries);

// The JSON array of the entries, on one line without its newline.
std::string StoreEntriesJson(const std::vector<StoreEntry>& entries);

// `ostrid daemon messages [--json] [--follow]`: prints the listing of the
// device's store.db; with bFollow, again each time it changes until SIGINT
// or SIGTERM. Returns the exit status; throws ToolError when store.db cannot
// be read.
int RunDaemonMessages(bool bJson, bool bFollow);

}  // namespace tools
