// What the receiving side (daemon/RilMsgHandler.h) reaches beyond the message
// store and the test-kit wait state: the listeners of the VMs, the push
// registry and the settings. The daemon's own implementations are in
// daemon/DaemonReceiver.h; tests give fakes. Each is called on the RIL's
// thread only, one message at a time.
#pragma once

#include <optional>
#include <string>

#include "daemon/ReceiveDecide.h"
#include "platform/win_types.h"

// The VM listeners, as far as a received message concerns them.
class IReceiveListeners {
 public:
  // Finds the listener of the port and checks that its VM is there, under
  // one hold of the registry's lock; a listener whose VM is gone is removed
  // then, with every message stored for its port.
  virtual PortListener Probe(INT nPort) = 0;
  // Tells the listener of the port that a whole message for it is stored:
  // looks it up again under the registry's lock; alive, the notification is
  // posted to its VM window (a failed post is logged); gone, it is removed
  // as Probe does. True when the notification was posted.
  virtual bool Notify(INT nPort) = 0;

 protected:
  ~IReceiveListeners() = default;
};

// The push registry's registrations of SMS ports and the VM launch.
class IPushLauncher {
 public:
  // The sender filter of the port's valid registration; none when it is
  // missing or malformed. Logs nothing.
  virtual std::optional<std::u16string> FilterOf(INT nPort) = 0;
  // Launches the VM for a whole message to the port from the sender (of the
  // kind) when the registration exists and its filter matches (read afresh);
  // true when the VM was started.
  virtual bool Launch(INT nPort, const std::u16string& strAddress, SenderKind kind) = 0;

 protected:
  ~IPushLauncher() = default;
};

// The settings the receiving side reads, each read afresh.
class IReceiveSettings {
 public:
  // The test-kit mode setting RunWmaTck is non-zero.
  virtual bool RunWmaTck() = 0;

 protected:
  ~IReceiveSettings() = default;
};
