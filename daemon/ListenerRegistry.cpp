// The SMS listener registry and the VM's SMS listener.
#include "daemon/ListenerRegistry.h"

#include <algorithm>

#include "daemon/MsgStore.h"
#include "platform/window.h"

GenericListener::~GenericListener() = default;

SmsListener::SmsListener(INT nPort, HWND hVmWnd, MsgStore& store) : m_nPort(nPort), m_hVmWnd(hVmWnd), m_store(store) {}

SmsListener::~SmsListener() = default;

bool SmsListener::IsOpenerAlive() const { return IsWindow(m_hVmWnd) == 1; }

void SmsListener::DiscardPendingMsgs() { m_store.RemoveSmsMsgsByDstPort(m_nPort); }

ListenerRegistry::~ListenerRegistry() = default;

void ListenerRegistry::AddListener(std::unique_ptr<GenericListener> pListener) {
  Guard guard(*this);
  const List::iterator it = m_listeners.insert(m_listeners.end(), std::move(pListener));
  m_byAddress.emplace(it->get(), it);
  if (const auto* pSms = dynamic_cast<const SmsListener*>(it->get())) m_byPort[pSms->m_nPort].push_back(it);
  NotifyChange();
}

void ListenerRegistry::RemoveListener(GenericListener* pListener) {
  Guard guard(*this);
  const auto found = m_byAddress.find(pListener);
  if (found != m_byAddress.end()) Erase(found->second);
}

ListenerRegistry::List::iterator ListenerRegistry::Erase(List::iterator it) {
  (*it)->DiscardPendingMsgs();
  if (const auto* pSms = dynamic_cast<const SmsListener*>(it->get())) {
    const auto port = m_byPort.find(pSms->m_nPort);
    std::vector<List::iterator>& ofPort = port->second;
    ofPort.erase(std::find(ofPort.begin(), ofPort.end(), it));
    if (ofPort.empty()) m_byPort.erase(port);
  }
  m_byAddress.erase(it->get());
  const bool bAtSweep = m_sweep == it;
  List::iterator next = m_listeners.erase(it);
  if (bAtSweep) m_sweep = next;
  NotifyChange();
  return next;
}

void ListenerRegistry::SweepOne(INT nSearchedPort) {
  if (m_sweep == m_listeners.end()) m_sweep = m_listeners.begin();
  if (m_sweep == m_listeners.end()) return;
  const auto* pSms = dynamic_cast<const SmsListener*>(m_sweep->get());
  if ((pSms != nullptr && pSms->m_nPort == nSearchedPort) || (*m_sweep)->IsOpenerAlive()) {
    ++m_sweep;
  } else {
    m_sweep = Erase(m_sweep);
  }
}

SmsListener* ListenerRegistry::FindListenerByPort(INT nPort) {
  Guard guard(*this);
  SweepOne(nPort);
  const auto port = m_byPort.find(nPort);
  return port == m_byPort.end() ? nullptr : static_cast<SmsListener*>(port->second.front()->get());
}

void ListenerRegistry::SetChangeObserver(ChangeObserver observer) {
  Guard guard(*this);
  m_observer = std::move(observer);
}

void ListenerRegistry::NotifyChange() {
  if (!m_observer) return;
  std::vector<ListenerView> views;
  for (const auto& pListener : m_listeners) {
    if (const auto* pSms = dynamic_cast<const SmsListener*>(pListener.get()))
      views.push_back({pSms->m_nPort, pSms->m_hVmWnd});
  }
  m_observer(views);
}

void ListenerRegistry::Lock() { m_lock.Lock(); }

void ListenerRegistry::Unlock() { m_lock.Unlock(); }

bool ListenerRegistry::TryLock() { return m_lock.TryLock(); }
