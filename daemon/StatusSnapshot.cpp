// The daemon's status snapshot (see StatusSnapshot.h).
#include "daemon/StatusSnapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/window.h"

namespace status {
namespace {

constexpr const char* kHeader = "ostrid-daemon-status 1";
constexpr const char* kWaitHeader = "ostrid-test-kit-wait 1";

std::string HandleText(DWORD dwHandle) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(dwHandle));
  return text;
}

// A number in decimal or 0x hex that fits `max`.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* pValue) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* pEnd = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &pEnd, 0);
  if (errno != 0 || *pEnd != '\0' || value > max) return false;
  *pValue = value;
  return true;
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& snapshot) {
  std::string text = std::string(kHeader) + "\n";
  text += "window " + HandleText(snapshot.dwDaemonWindow) + "\n";
  for (const ListenerEntry& entry : snapshot.listeners) {
    text += "listener " + std::to_string(entry.nPort) + " " + HandleText(entry.dwWindow) + "\n";
  }
  return text;
}

std::optional<Snapshot> DecodeSnapshot(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  Snapshot snapshot;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second, extra;
    fields >> kind >> first >> second >> extra;
    unsigned long long value = 0, window = 0;
    if (kind == "window") {
      if (!second.empty() || !ParseNumber(first, 0xFFFFFFFFull, &value)) return std::nullopt;
      snapshot.dwDaemonWindow = static_cast<DWORD>(value);
    } else if (kind == "listener") {
      if (!extra.empty() || !ParseNumber(first, 0x7FFFFFFFull, &value) ||
          !ParseNumber(second, 0xFFFFFFFFull, &window)) {
        return std::nullopt;
      }
      snapshot.listeners.push_back({static_cast<INT>(value), static_cast<DWORD>(window)});
    }
  }
  return snapshot;
}

std::string EncodeArmedWait(const ArmedWait& wait) {
  return std::string(kWaitHeader) + "\nwindow " + HandleText(wait.dwDaemonWindow) + "\nport " +
         std::to_string(wait.nPort) + "\n";
}

std::optional<ArmedWait> DecodeArmedWait(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kWaitHeader) return std::nullopt;
  ArmedWait wait;
  bool bPort = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, value, extra;
    fields >> kind >> value >> extra;
    unsigned long long number = 0;
    if (kind != "window" && kind != "port") continue;
    if (!extra.empty() || !ParseNumber(value, kind == "window" ? 0xFFFFFFFFull : 0x7FFFFFFFull, &number)) {
      return std::nullopt;
    }
    if (kind == "window") {
      wait.dwDaemonWindow = static_cast<DWORD>(number);
    } else {
      wait.nPort = static_cast<INT>(number);
      bPort = true;
    }
  }
  if (!bPort) return std::nullopt;
  return wait;
}

ArmedWaitPublisher::ArmedWaitPublisher(WmaSmsNciData& wait) : m_wait(wait) {
  m_wait.SetArmObserver([this](INT nPort) { Publish(nPort); });
}

ArmedWaitPublisher::~ArmedWaitPublisher() {
  m_wait.SetArmObserver(nullptr);
  Publish(-1);
}

void ArmedWaitPublisher::Publish(INT nPort) {
  if (nPort < 0) {
    // Idle. Removed beneath run/ as opened without links, so nothing planted
    // on the way makes it remove another file.
    platform::UniqueFd dir = platform::OpenDeviceDir(platform::paths::kRunDir, false);
    const char* pszName = platform::paths::kTestKitWait + std::strlen(platform::paths::kRunDir) + 1;
    if (dir.Valid()) ::unlinkat(dir.Get(), pszName, 0);
    return;
  }
  // Written like the snapshot: nothing planted in run/ receives it.
  if (platform::DeviceSubdir("run").empty() ||
      !platform::ReplaceDeviceFile(platform::paths::kTestKitWait,
                                   EncodeArmedWait({HandleToDword(GetDaemonWindow()), nPort}))) {
    TraceLog_Printf(TRACE_LEVEL_WARN, "ArmedWaitPublisher::Publish", false, true, "cannot write %s, errno=%d",
                    platform::paths::kTestKitWait, errno);
  }
}

SnapshotPublisher::SnapshotPublisher(ListenerRegistry& registry) : m_registry(registry) {
  m_registry.SetChangeObserver(
      [this](const std::vector<ListenerRegistry::ListenerView>& listeners) { Publish(listeners); });
}

SnapshotPublisher::~SnapshotPublisher() {
  m_registry.SetChangeObserver(nullptr);
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

void SnapshotPublisher::Publish(const std::vector<ListenerRegistry::ListenerView>& listeners) {
  Snapshot snapshot;
  snapshot.dwDaemonWindow = HandleToDword(GetDaemonWindow());
  for (const auto& view : listeners) snapshot.listeners.push_back({view.nPort, HandleToDword(view.hVmWnd)});
  // Never blocks: the file is made under a random name, exclusively and
  // without following links, so nothing planted in run/ can hold the
  // registry's lock, under which this runs, or receive the snapshot.
  std::string path = platform::DeviceSubdir("run").empty() ? "" : platform::DeviceRoot() + "/" + kSnapshotName;
  if (path.empty() || !platform::ReplaceDeviceFile(kSnapshotName, EncodeSnapshot(snapshot))) {
    TraceLog_Printf(TRACE_LEVEL_WARN, "SnapshotPublisher::Publish", false, true,
                    "cannot write the status snapshot %s, errno=%d", kSnapshotName, errno);
    return;
  }
  m_path = path;
}

}  // namespace status
