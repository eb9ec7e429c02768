// The daemon's receiving side as start-up wires it: the RIL message handler
// (daemon/RilMsgHandler.h) with the real services behind its interfaces (the
// listener registry and the VM windows, the push registry and the VM launch,
// the settings in the registry). DaemonGlobals owns one; tests build their
// own over objects of their own.
#pragma once

#include <optional>
#include <string>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/ReceiveServices.h"
#include "daemon/RilMsgHandler.h"
#include "daemon/WmaSmsNciData.h"
#include "utils/Synchronizers.h"

// The VM listeners of the listener registry, told through their VM windows
// (the registered message RilMsgHandler::kMsgNotifyName). A failed post logs
// "PostMessage to VM(hwnd=%p) failed, error=%d" under
// "RilMsgHandler::ComposeMessage"; the listener stays.
class DaemonReceiveListeners final : public IReceiveListeners {
 public:
  explicit DaemonReceiveListeners(ListenerRegistry& registry) : m_registry(registry) {}
  PortListener Probe(INT nPort) override;
  bool Notify(INT nPort) override;

 private:
  ListenerRegistry& m_registry;
};

// The "sms" registrations of the push registry (daemon/PushRegistry.h).
class DaemonPushLauncher final : public IPushLauncher {
 public:
  std::optional<std::u16string> FilterOf(INT nPort) override;
  bool Launch(INT nPort, const std::u16string& strAddress, SenderKind kind) override;
};

// The settings under HKEY_CURRENT_USER\Software\Ostrid (daemon/RegUtil.h).
class DaemonReceiveSettings final : public IReceiveSettings {
 public:
  bool RunWmaTck() override;
};

// The handler and its services. The objects given must outlive it.
class DaemonReceiver {
 public:
  DaemonReceiver(ListenerRegistry& registry, MsgStore& store, WmaSmsNciData& testKitWait, CEvent& msgEvent);
  DaemonReceiver(const DaemonReceiver&) = delete;
  DaemonReceiver& operator=(const DaemonReceiver&) = delete;

  RilMsgHandler& Handler() { return m_handler; }

 private:
  DaemonReceiveListeners m_listeners;
  DaemonPushLauncher m_push;
  DaemonReceiveSettings m_settings;
  RilMsgHandler m_handler;
};
