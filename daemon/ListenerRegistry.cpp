// The SMS listener registry and the VM's SMS listener.
#include "daemon/ListenerRegistry.h"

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
  m_listeners.push_back(std::move(pListener));
  NotifyChange();
}

void ListenerRegistry::RemoveListener(GenericListener* pListener) {
  Guard guard(*this);
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
    if (it->get() == pListener) {
      Erase(it);
      return;
    }
  }
}

ListenerRegistry::List::iterator ListenerRegistry::Erase(List::iterator it) {
  (*it)->DiscardPendingMsgs();
  List::iterator next = m_listeners.erase(it);
  NotifyChange();
  return next;
}

SmsListener* ListenerRegistry::FindListenerByPort(INT nPort) {
  Guard guard(*this);
  for (auto it = m_listeners.begin(); it != m_listeners.end();) {
    auto* pSms = dynamic_cast<SmsListener*>(it->get());
    if (pSms != nullptr && pSms->m_nPort == nPort) return pSms;
    if ((*it)->IsOpenerAlive()) {
      ++it;
    } else {
      it = Erase(it);
    }
  }
  return nullptr;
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
