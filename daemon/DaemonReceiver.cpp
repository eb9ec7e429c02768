// The daemon's receiving side and its real services.
#include "daemon/DaemonReceiver.h"

#include <utility>

#include "core/TraceLog.h"
#include "daemon/PushRegistry.h"
#include "daemon/RegUtil.h"
#include "platform/errors.h"
#include "platform/window.h"

namespace {

constexpr const char* kComposeFunc = "RilMsgHandler::ComposeMessage";

// Posts the notification of a stored message to the listener's VM window.
// False, with an ERROR line, when that fails.
bool PostToListener(const SmsListener& listener, INT nPort) {
  // The receiving VM gets the same message number by registering the same name. Zero means the
  // registration failed, and the post is then skipped.
  UINT uMsgNotify = RegisterWindowMessageW(RilMsgHandler::kMsgNotifyName);
  // Only the low 16 bits of the port are added to the base in wParam, so port 70000 (0x11170)
  // would go out as 0x1170, which is 4464.
  if (uMsgNotify != 0 &&
      PostMessageW(listener.m_hVmWnd, uMsgNotify, RilMsgHandler::kMsgNotifyBase + (nPort & 0xFFFF), 0)) {
    return true;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true, "PostMessage to VM(hwnd=%p) failed, error=%d",
                  static_cast<void*>(listener.m_hVmWnd), static_cast<int>(GetLastError()));
  return false;
}

}  // namespace

PortListener DaemonReceiveListeners::Probe(INT nPort) {
  // One guard spans the lookup, the liveness test and the removal, so pListener is used only
  // inside its scope.
  ListenerRegistry::Guard guard(m_registry);
  SmsListener* pListener = m_registry.FindListenerByPort(nPort);
  if (pListener == nullptr) return PortListener::kNone;
  if (pListener->IsOpenerAlive()) return PortListener::kLive;
  // Its VM is gone: so are the messages stored for it.
  m_registry.RemoveListener(pListener);
  return PortListener::kDead;
}

bool DaemonReceiveListeners::Notify(INT nPort) {
  ListenerRegistry::Guard guard(m_registry);
  SmsListener* pListener = m_registry.FindListenerByPort(nPort);
  if (pListener == nullptr) return false;
  // A failed post also gives false, but the entry is kept; only a dead opener gets it removed.
  if (pListener->IsOpenerAlive()) return PostToListener(*pListener, nPort);
  m_registry.RemoveListener(pListener);
  return false;
}

std::optional<std::u16string> DaemonPushLauncher::FilterOf(INT nPort) {
  std::optional<SmsPushEntry> entry = GetSmsPushEntry(nPort);
  // No registration gives nullopt, which stays distinct from a registration whose filter is empty.
  if (!entry) return std::nullopt;
  return std::move(entry->strFilter);
}

bool DaemonPushLauncher::Launch(INT nPort, const std::u16string& strAddress, SenderKind kind) {
  return LaunchPushedMIDlet(nPort, strAddress, kind);
}

bool DaemonReceiveSettings::RunWmaTck() { return GetSettingDword(u"RunWmaTck") != 0; }

// The handler is given this object's own m_listeners, m_push and m_settings, so m_handler must
// stay declared after them: members are built in declaration order and destroyed in reverse.
DaemonReceiver::DaemonReceiver(ListenerRegistry& registry, MsgStore& store, WmaSmsNciData& testKitWait,
                               CEvent& msgEvent)
    : m_listeners(registry),
      m_handler(ReceiveServices{store, testKitWait, m_listeners, m_push, m_settings, msgEvent}) {}
