// The daemon's process-wide objects, shared by the entry, the IPC threads
// and the receiving side, and the accessors through which they reach them.
//
// DaemonGlobals builds the objects in their fixed order and destroys them in
// the reverse order:
//   1 the SMS listener registry
//   2 the message store
//   3 the named manual-reset event OstridOnlySmsMsgEvent
//   4 the IPC server thread object (DaemonIpcThread)
//   5 the RIL receive handle (RilReceiveHandle; WinMain closes it as it
//     ends, so that no notification runs while the objects go)
//   6 the test-kit wait state
//   7 the receiving side (DaemonReceiver: the RIL message handler over 1, 2,
//     3 and 6, which the RIL's callbacks reach through their user parameter)
// The trace log is not among them: its front end (core/TraceLog) and its
// file (daemon/TraceLogFile) are built on first use and never destroyed, so
// logging works before, while and after these objects live.
// The entry creates exactly one DaemonGlobals before WinMain runs and
// destroys it after WinMain returns; while it lives the accessors return its
// objects from any thread. Building it in the daemon's entry, not at static
// initialisation, keeps programs that merely link the daemon library (tools,
// tests) from creating named objects on their device.
//
// The instance and window handles are plain values: WinMain stores them, the
// IPC server thread reads the window to post WM_DESTROY.
#pragma once

#include <memory>

#include "daemon/DaemonReceiver.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/RilMsgHandler.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/win_types.h"

class OstridOnlySmsMsgEvent;
class DaemonIpcThread;

class DaemonGlobals {
 public:
  // Builds the objects in order and publishes them to the accessors.
  // Throws what their constructors throw (the named events' creation);
  // std::logic_error when another DaemonGlobals lives.
  DaemonGlobals();
  DaemonGlobals(const DaemonGlobals&) = delete;
  DaemonGlobals& operator=(const DaemonGlobals&) = delete;
  // Withdraws the objects from the accessors, then destroys them in reverse
  // order.
  ~DaemonGlobals();

  ListenerRegistry m_listenerRegistry;
  MsgStore m_msgStore;
  std::unique_ptr<OstridOnlySmsMsgEvent> m_pSmsMsgEvent;
  std::unique_ptr<DaemonIpcThread> m_pIpcThread;
  RilReceiveHandle m_rilReceiveHandle;
  WmaSmsNciData m_wmaSmsNciData;
  DaemonReceiver m_receiver;
};

// The objects of the living DaemonGlobals. Each throws std::logic_error when
// none lives.
ListenerRegistry& GetListenerRegistry();
MsgStore& GetMsgStore();
OstridOnlySmsMsgEvent& GetOstridOnlySmsMsgEvent();
DaemonIpcThread& GetDaemonIpcThread();
RilReceiveHandle& GetRilReceiveHandle();
WmaSmsNciData& GetWmaSmsNciData();
RilMsgHandler& GetRilMsgHandler();

// The module instance handle, stored by WinMain as its first action.
void SetDaemonInstance(HINSTANCE hInstance);
HINSTANCE GetDaemonInstance();

// The daemon window, stored when it is created; null before.
void SetDaemonWindow(HWND hWnd);
HWND GetDaemonWindow();
