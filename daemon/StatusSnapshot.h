// The daemon's status snapshot: what `ostrid daemon status` shows of the
// daemon's inner state that no window, registry value or socket tells, today
// its SMS listeners. The daemon writes it to run/daemon-status in the device
// root whenever a listener is added or removed, and removes it as it ends.
//
// The file is text, one item a line, each line ending in "\n":
//   ostrid-daemon-status 1          (the format and its version)
//   window 0xHHHHHHHH               (the daemon window that wrote it)
//   listener PORT 0xHHHHHHHH        (one per SMS listener, in order of
//                                    adding: its port and its VM window)
// Readers skip lines of other kinds, so later versions may add some. A
// snapshot whose window is not the live daemon's was left by a daemon that
// died: it is not believed.
//
// Contract: the file is replaced whole by rename, under the listener
// registry's lock, so a reader sees one complete snapshot and the last one
// written is the registry's present state.
//
// Beside it, run/test-kit-wait says that a test kit's wait is armed, so that
// `ostrid vm wait` can tell a script when a message for the port will be
// taken (the wire protocol has no answer until the message comes). It
// exists from the moment the wait is armed to the moment it is Idle again:
//   ostrid-test-kit-wait 1          (the format and its version)
//   window 0xHHHHHHHH               (the daemon window that wrote it)
//   port PORT                       (the port waited on, decimal)
// It is replaced whole by rename and removed on the waiter's thread, which
// holds the one right to wait, so the file follows the state in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/ListenerRegistry.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/win_types.h"

namespace status {

// The file's name below the device root.
inline constexpr const char* kSnapshotName = "run/daemon-status";

struct ListenerEntry {
  INT nPort = 0;
  DWORD dwWindow = 0;
};

struct Snapshot {
  DWORD dwDaemonWindow = 0;
  std::vector<ListenerEntry> listeners;
};

// The file's text for `snapshot`.
std::string EncodeSnapshot(const Snapshot& snapshot);

// The snapshot in `text`; nullopt when the first line is not the format's
// or a known line is malformed.
std::optional<Snapshot> DecodeSnapshot(const std::string& text);

// While it lives, publishes the registry's SMS listeners in run/daemon-status
// at every change, naming the daemon window (GetDaemonWindow). Build it after
// the registry and destroy it before; its destructor stops the publishing and
// removes the file if this object wrote it. A failed write leaves a WARN line
// and the previous snapshot.
class SnapshotPublisher {
 public:
  explicit SnapshotPublisher(ListenerRegistry& registry);
  ~SnapshotPublisher();
  SnapshotPublisher(const SnapshotPublisher&) = delete;
  SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

 private:
  void Publish(const std::vector<ListenerRegistry::ListenerView>& listeners);

  ListenerRegistry& m_registry;
  std::string m_path;  // set at the first write
};

// An armed wait as run/test-kit-wait tells it.
struct ArmedWait {
  DWORD dwDaemonWindow = 0;
  INT nPort = 0;
};

// The file's text for `wait`.
std::string EncodeArmedWait(const ArmedWait& wait);

// The armed wait in `text`; nullopt when the first line is not the format's,
// a known line is malformed or the port is missing. Lines of other kinds are
// skipped.
std::optional<ArmedWait> DecodeArmedWait(const std::string& text);

// While it lives, writes run/test-kit-wait whenever the wait state is armed
// and removes it when the state is Idle again (WmaSmsNciData's arm
// observer), naming the daemon window. Build it after the wait state and
// destroy it before, once no test kit can wait any more; its destructor
// removes the file. A failed write leaves a WARN line and no file.
class ArmedWaitPublisher {
 public:
  explicit ArmedWaitPublisher(WmaSmsNciData& wait);
  ~ArmedWaitPublisher();
  ArmedWaitPublisher(const ArmedWaitPublisher&) = delete;
  ArmedWaitPublisher& operator=(const ArmedWaitPublisher&) = delete;

 private:
  void Publish(INT nPort);

  WmaSmsNciData& m_wait;
};

}  // namespace status
