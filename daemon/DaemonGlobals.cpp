// The daemon's process-wide objects and their accessors.
#include "daemon/DaemonGlobals.h"

#include <atomic>
#include <stdexcept>

#include "daemon/DaemonIpcThread.h"
#include "daemon/OstridOnlySmsMsgEvent.h"

namespace {

std::atomic<DaemonGlobals*> g_pGlobals{nullptr};
std::atomic<HINSTANCE> g_hInstance{nullptr};
std::atomic<HWND> g_hDaemonWnd{nullptr};

DaemonGlobals& Living() {
  DaemonGlobals* pGlobals = g_pGlobals.load();
  if (pGlobals == nullptr) throw std::logic_error("the daemon's process-wide objects do not exist");
  return *pGlobals;
}

}  // namespace

DaemonGlobals::DaemonGlobals()
    : m_pSmsMsgEvent(std::make_unique<OstridOnlySmsMsgEvent>()),
      m_pIpcThread(std::make_unique<DaemonIpcThread>()),
      m_receiver(m_listenerRegistry, m_msgStore, m_wmaSmsNciData, *m_pSmsMsgEvent) {
  DaemonGlobals* pNone = nullptr;
  if (!g_pGlobals.compare_exchange_strong(pNone, this)) {
    throw std::logic_error("the daemon's process-wide objects exist already");
  }
}

DaemonGlobals::~DaemonGlobals() {
  DaemonGlobals* pThis = this;
  g_pGlobals.compare_exchange_strong(pThis, nullptr);
}

ListenerRegistry& GetListenerRegistry() { return Living().m_listenerRegistry; }

MsgStore& GetMsgStore() { return Living().m_msgStore; }

OstridOnlySmsMsgEvent& GetOstridOnlySmsMsgEvent() { return *Living().m_pSmsMsgEvent; }

DaemonIpcThread& GetDaemonIpcThread() { return *Living().m_pIpcThread; }

RilReceiveHandle& GetRilReceiveHandle() { return Living().m_rilReceiveHandle; }

WmaSmsNciData& GetWmaSmsNciData() { return Living().m_wmaSmsNciData; }

RilMsgHandler& GetRilMsgHandler() { return Living().m_receiver.Handler(); }

void SetDaemonInstance(HINSTANCE hInstance) { g_hInstance.store(hInstance); }

HINSTANCE GetDaemonInstance() { return g_hInstance.load(); }

void SetDaemonWindow(HWND hWnd) { g_hDaemonWnd.store(hWnd); }

HWND GetDaemonWindow() { return g_hDaemonWnd.load(); }
