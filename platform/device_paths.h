// The names of the files and folders of a device root, in one place: the
// platform, the daemon, the network and the tools all open them, and each
// name is spelled only here. Every name is relative to the device root
// (platform/device.h), '/'-separated, with no leading slash, so it can go to
// OpenDeviceDir, OpenDeviceFile and DeviceSubdir as it is.
//
// Contract: names only; nothing here opens, creates or checks anything.
#pragma once

#include <string>
#include <string_view>

namespace platform::paths {

// The device registry's database (platform/registry.h).
inline constexpr const char* kRegistryDb = "registry.db";
// The device's own file system: device paths map below it.
inline constexpr const char* kFsDir = "fs";
// What lives only while programs run: endpoints, events, locks, snapshots.
inline constexpr const char* kRunDir = "run";
// Named events (platform/named_event.h).
inline constexpr const char* kEventsDir = "run/events";
// Window endpoints, their lock, the class entries and the message table
// (platform/window.h).
inline constexpr const char* kWindowsDir = "run/windows";
inline constexpr const char* kWindowsLock = "run/windows.lock";
inline constexpr const char* kClassesDir = "run/classes";
inline constexpr const char* kWindowMessages = "run/window-messages";
// The daemon's status snapshot, which `ostrid daemon status` reads.
inline constexpr const char* kDaemonStatus = "run/daemon-status";
// The simulated radio's output while ./run.sh runs it (`ostrid log --radio`).
inline constexpr const char* kRadioLog = "run/radio.log";
// The test kit's armed wait, which `ostrid vm wait` looks for
// (daemon/StatusSnapshot.h).
inline constexpr const char* kTestKitWait = "run/test-kit-wait";
// The radio's socket, which the simulated network serves and the RIL
// connects to; the lock beside it keeps a second server out.
inline constexpr const char* kRadioSocket = "run/radio.sock";
// The simulated network's records, and its outbox in them.
inline constexpr const char* kRadioDir = "radio";
inline constexpr const char* kOutbox = "radio/outbox.jsonl";
// The device's own loopback address (platform/device_address.h).
inline constexpr const char* kDeviceAddress = "radio/address";
// The daemon's message store.
inline constexpr const char* kStoreDb = "store.db";

// The absolute path of `relative` under `root` ("<root>/<relative>"); `root`
// is a device root as DeviceRoot or DeviceRootPath gives it.
inline std::string Under(std::string_view root, std::string_view relative) {
  std::string path(root);
  path += '/';
  path += relative;
  return path;
}

}  // namespace platform::paths
