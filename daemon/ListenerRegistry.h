// The SMS listener registry: which running VM has opened which SMS port and
// wants a window message when a message for that port arrives.
//
// A listener stays registered until the VM closes it, or until the daemon
// notices that the VM window that opened it no longer exists; removing a
// listener also discards every stored message for its port.
//
// Every operation takes the registry's re-entrant lock; Lock/Unlock (or
// ListenerRegistry::Guard) hold it across a find-and-use sequence, so a
// listener is never used after another thread removed it. Lock order: the
// registry first, the message store second, never the reverse.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/win_types.h"

class MsgStore;

// Abstract base of listeners.
class GenericListener {
 public:
  GenericListener() = default;
  GenericListener(const GenericListener&) = delete;
  GenericListener& operator=(const GenericListener&) = delete;
  virtual ~GenericListener();

  // Whether the VM side that opened the listener still exists.
  virtual bool IsOpenerAlive() const = 0;
  // Drops every stored message addressed to this listener.
  virtual void DiscardPendingMsgs() = 0;
};

// A VM's listener for one SMS port, notified through its VM window.
class SmsListener : public GenericListener {
 public:
  // The store is the one whose messages for the port this listener discards;
  // it must outlive the listener. The window is not owned.
  SmsListener(INT nPort, HWND hVmWnd, MsgStore& store);
  ~SmsListener() override;

  // True exactly when the window test (IsWindow) on m_hVmWnd returns 1.
  bool IsOpenerAlive() const override;
  // Removes every stored message for m_nPort, segments still waiting for
  // the rest of their message included.
  void DiscardPendingMsgs() override;

  INT m_nPort;
  HWND m_hVmWnd;

 private:
  MsgStore& m_store;
};

class ListenerRegistry {
 public:
  ListenerRegistry() = default;
  ListenerRegistry(const ListenerRegistry&) = delete;
  ListenerRegistry& operator=(const ListenerRegistry&) = delete;
  // Deletes the listeners still registered (their messages stay).
  ~ListenerRegistry();

  // Appends the listener; the registry owns it from then on. No duplicate
  // check (a second listener of a port is found once the first is gone).
  void AddListener(std::unique_ptr<GenericListener> pListener);

  // For a registered listener: discards its pending messages, then deletes
  // it and unlinks it. A listener that is not registered is left alone.
  void RemoveListener(GenericListener* pListener);

  // The first listener in the order of adding that is an SmsListener for
  // the port, or null. Valid while the caller holds the lock. Found through
  // an index by port: no other listener is looked at on the way.
  //
  // Each search also probes one other listener, the next in the order of
  // adding after the one the previous search probed (from the first again
  // after the last), and removes it as RemoveListener does, its messages with
  // it, when its opener is gone (IsOpenerAlive false): listeners of VMs that
  // never closed them do not pile up, and a search costs one probe however
  // many listeners there are. The listeners of the searched port are left to
  // the caller, dead or alive, and are never the one probed. A pointer from an earlier search
  // is therefore not valid after another one.
  SmsListener* FindListenerByPort(INT nPort);

  // An SMS listener as a change observer sees it.
  struct ListenerView {
    INT nPort;
    HWND hVmWnd;
  };
  // Called with the lock held after every add and every removal, with the
  // SMS listeners in the order of adding (the daemon publishes them for the
  // status command, daemon/StatusSnapshot.h). It runs on the changing
  // thread and must not wait for another thread that takes the lock. An
  // empty observer removes the one set.
  using ChangeObserver = std::function<void(const std::vector<ListenerView>&)>;
  void SetChangeObserver(ChangeObserver observer);

  // Whether nPort is an SMS application port, 0 to 65535: the only ports a
  // listener is opened for.
  static bool IsSmsPort(INT nPort) { return nPort >= 0 && nPort <= 0xFFFF; }

  void Lock() OSTRID_ACQUIRE(m_lock);
  void Unlock() OSTRID_RELEASE(m_lock);
  // Takes the lock if no other thread holds it; true when it did (then
  // Unlock releases it).
  bool TryLock() OSTRID_TRY_ACQUIRE(true, m_lock);

  // Holds the registry's lock for a scope.
  class OSTRID_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(ListenerRegistry& registry) OSTRID_ACQUIRE(registry.m_lock) : m_registry(registry) {
      m_registry.Lock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() OSTRID_RELEASE() { m_registry.Unlock(); }

   private:
    ListenerRegistry& m_registry;
  };

 private:
  using List = std::list<std::unique_ptr<GenericListener>>;

  // Discards the listener's pending messages, then deletes and unlinks it
  // (from the indexes too); tells the change observer and returns the next
  // position.
  List::iterator Erase(List::iterator it) OSTRID_REQUIRES(m_lock);
  // Probes the listener at the sweep position unless it is an SMS listener
  // of the searched port, removes it when its opener is gone, and moves the
  // position on by one.
  void SweepOne(INT nSearchedPort) OSTRID_REQUIRES(m_lock);

  platform::RecursiveMutex m_lock;
  List m_listeners OSTRID_GUARDED_BY(m_lock);
  // Every listener's position, by its address.
  std::unordered_map<const GenericListener*, List::iterator> m_byAddress OSTRID_GUARDED_BY(m_lock);
  // The SMS listeners of each port, in the order of adding.
  std::unordered_map<INT, std::vector<List::iterator>> m_byPort OSTRID_GUARDED_BY(m_lock);
  // The listener the next search probes; end(): the first one.
  List::iterator m_sweep OSTRID_GUARDED_BY(m_lock) = m_listeners.end();
  ChangeObserver m_observer OSTRID_GUARDED_BY(m_lock);

  void NotifyChange() OSTRID_REQUIRES(m_lock);
};
