// `ostrid daemon messages` (see tools/DaemonMessages.h).
#include "tools/DaemonMessages.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "daemon/MsgStoreDisk.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/strings.h"
#include "tools/Command.h"
#include "tools/VmClient.h"

namespace tools {

namespace {

// How often --follow looks at store.db again.
constexpr auto kFollowInterval = std::chrono::milliseconds(250);

// The signal handler writes this flag and the --follow loop polls it. Storing to a volatile
// sig_atomic_t is among the few things a handler may do, so reading and printing stay in the loop.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

std::string PayloadHex(const SmsMsg& msg) {
  const std::vector<BYTE>& bytes = msg.m_binData.Bytes();
  return vm::Hex(coding::Bytes(bytes.begin(), bytes.end()));
}

// Counts the bytes GetPayloadBytes yields, so text and binary messages go through one path and the
// size does not come from the length of m_strText.
std::size_t PayloadSize(const SmsMsg& msg) {
  ByteArray bytes;
  msg.GetPayloadBytes(bytes);
  return static_cast<std::size_t>(bytes.GetSize());
}

// What changes when the store is written: the times and sizes of store.db
// and its -wal file.
std::string FileStamp(const std::string& path) {
  std::string stamp;
  // With SQLite's write-ahead log a commit can land in the -wal file while store.db itself stays
  // unchanged until a checkpoint, so both files are stamped.
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      // The inode number tells a replaced file from the old one even if time and size agree.
      stamp += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
               std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ";";
    } else {
      // A file that cannot be examined still leaves a mark, so its appearing or vanishing changes
      // the stamp; with neither file the result is "-;-;".
      stamp += "-;";
    }
  }
  return stamp;
}

}  // namespace

std::vector<StoreEntry> StoreEntries(const MsgStoreContents& contents) {
  std::vector<StoreEntry> entries;
  // The pointers lead into contents.slots, which must stay unchanged until the groups have been
  // merged below.
  std::vector<std::vector<const StoredSlot*>> groups;  // waiting parts, one group per message
  for (const StoredSlot& slot : contents.slots) {
    if (!slot.bWaitingSegment) {
      StoreEntry entry;
      entry.nSlot = slot.nSlot;
      entry.msg = slot.msg;
      // A stored message made of several parts is complete, so a maximum of 3 gives 3/3. With 0
      // the entry keeps its default counts.
      if (slot.msg.m_cMaxNum > 0) entry.nPartsReceived = entry.nPartsExpected = slot.msg.m_cMaxNum;
      entries.push_back(std::move(entry));
      continue;
    }
    // Comparing with the first part is enough to place a slot, and front() is valid because a
    // group is created with one slot in it.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<const StoredSlot*>& g) {
      return g.front()->msg.IsSameConcatenatedMsg(slot.msg);
    });
    if (group == groups.end()) {
      groups.push_back({&slot});
    } else {
      group->push_back(&slot);
    }
  }
  for (std::vector<const StoredSlot*>& group : groups) {
    // Payloads are joined in sequence order, whatever order the slots came in.
    std::stable_sort(group.begin(), group.end(),
                     [](const StoredSlot* a, const StoredSlot* b) { return a->msg.m_cSeqNum < b->msg.m_cSeqNum; });
    StoreEntry entry;
    entry.bWaiting = true;
    entry.nSlot = group.front()->nSlot;
    // After the sort the first part need not have the lowest slot: with part 1 in slot 7 and part
    // 2 in slot 4, the entry shows slot 4 but its payload begins with part 1.
    for (const StoredSlot* slot : group) entry.nSlot = std::min(entry.nSlot, slot->nSlot);
    entry.msg = group.front()->msg;
    // Appends to the entry's own copy. A gap leaves no mark in the payload: parts 1 and 3 of 3 are
    // joined directly, and only the count 2/3 shows that one is absent.
    for (std::size_t i = 1; i < group.size(); ++i) entry.msg.AppendPayload(group[i]->msg);
    entry.nPartsReceived = static_cast<int>(group.size());
    entry.nPartsExpected = group.front()->msg.m_cMaxNum;
    entries.push_back(std::move(entry));
  }
  // Waiting entries were added after the stored ones; this puts both kinds into one slot order.
  std::sort(entries.begin(), entries.end(), [](const StoreEntry& a, const StoreEntry& b) { return a.nSlot < b.nSlot; });
  return entries;
}

std::string StoreEntriesText(const std::vector<StoreEntry>& entries) {
  if (entries.empty()) return "no messages\n";
  std::string text;
  for (const StoreEntry& e : entries) {
    // A blank line goes between messages, not before the first.
    if (!text.empty()) text += "\n";
    text += "slot: " + std::to_string(e.nSlot) + "\n";
    text += std::string("state: ") + (e.bWaiting ? "waiting" : "stored") + "\n";
    text += "port: " + std::to_string(e.msg.m_nDstPort) + "\n";
    text += "sender: " + Utf8(e.msg.m_strAddress) + "\n";
    text += "time: " + LocalIsoTime(e.msg.m_llTimestamp) + "\n";
    text += "parts: " + std::to_string(e.nPartsReceived) + "/" + std::to_string(e.nPartsExpected) + "\n";
    text += "size: " + std::to_string(PayloadSize(e.msg)) + "\n";
    text += std::string("binary: ") + (e.msg.m_bIsBinary ? "yes" : "no") + "\n";
    text += e.msg.m_bIsBinary ? "data: " + PayloadHex(e.msg) + "\n" : "text: " + Utf8(e.msg.m_strText) + "\n";
  }
  return text;
}

std::string StoreEntriesJson(const std::vector<StoreEntry>& entries) {
  std::string json = "[";
  for (const StoreEntry& e : entries) {
    // Beyond the opening bracket there is already an element, so a comma is due. No entries give
    // "[]".
    if (json.size() > 1) json += ",";
    json += "{\"slot\":" + std::to_string(e.nSlot);
    json += std::string(",\"state\":") + (e.bWaiting ? "\"waiting\"" : "\"stored\"");
    json += ",\"port\":" + std::to_string(e.msg.m_nDstPort);
    json += ",\"sender\":" + vm::JsonString(Utf8(e.msg.m_strAddress));
    json += ",\"timestamp\":" + std::to_string(e.msg.m_llTimestamp);
    json += ",\"partsReceived\":" + std::to_string(e.nPartsReceived);
    json += ",\"partsExpected\":" + std::to_string(e.nPartsExpected);
    json += ",\"size\":" + std::to_string(PayloadSize(e.msg));
    json += std::string(",\"binary\":") + (e.msg.m_bIsBinary ? "true" : "false");
    // Hex digits need no escaping and are quoted directly, whereas message text must pass through
    // JsonString. Each branch closes the object.
    json += e.msg.m_bIsBinary ? ",\"data\":\"" + PayloadHex(e.msg) + "\"}"
                              : ",\"text\":" + vm::JsonString(Utf8(e.msg.m_strText)) + "}";
  }
  return json + "]";
}

int RunDaemonMessages(bool bJson, bool bFollow) {
  RequireExistingDevice();
  const std::string path = platform::paths::Under(platform::DeviceRoot(), platform::paths::kStoreDb);
  // Reads the store afresh on each call. A failed read throws, which also ends a running --follow.
  auto render = [&]() {
    bool bExists = false;
    MsgStoreContents contents;
    std::string strError;
    if (!ReadMsgStoreContents(path, &bExists, &contents, &strError)) {
      throw ToolError("cannot read " + path + ": " + strError + " (the daemon moves a bad store aside when it starts)");
    }
    std::vector<StoreEntry> entries = StoreEntries(contents);
    return bJson ? StoreEntriesJson(entries) + "\n" : StoreEntriesText(entries);
  };
  // The stamp is taken before the read. A write that falls between the two then differs from the
  // stamp and is picked up in the next round; the other order could miss it.
  std::string stamp = FileStamp(path);
  std::string shown = render();
  std::fputs(shown.c_str(), stdout);
  // Output to a pipe or file is buffered in blocks, so without the flush a reader following along
  // would wait for the listing.
  std::fflush(stdout);
  if (!bFollow) return 0;

  // Handlers are installed only for --follow; a single listing keeps the signals' existing
  // handling.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  while (g_stop == 0) {
    std::this_thread::sleep_for(kFollowInterval);
    // A signal may have come during the sleep; checking here ends the loop without another read or
    // listing.
    if (g_stop != 0) break;
    std::string now = FileStamp(path);
    // Comparing stamps spares opening the store in each round when nothing was written.
    if (now == stamp) continue;
    stamp = now;
    now = render();
    // The files can change while the listing does not, for example at a checkpoint, so the
    // rendered text decides whether to print.
    if (now == shown) continue;
    shown = now;
    // JSON output goes without the separator, so that each line remains one complete array.
    if (!bJson) std::fputs("--\n", stdout);
    std::fputs(shown.c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace tools
