// The test-kit wait state: the rendezvous between a test-kit connection that
// waits for the next SMS on a port and the receiving side that stores it.
//
// The waiter arms the wait with WaitForEvent and blocks; the receiving side,
// after storing a whole message for exactly m_nWaitPort at index i, writes i
// into m_nMsgIndex and then sets m_hEvent (see Signal). The waiter resets the
// event before it publishes the port, and the signaller writes the index
// before it sets the event, so a woken waiter always reads the index of the
// message that woke it.
//
// One wait state per process, so one test kit waits at a time: a waiter
// first takes the Claim, and a second one is refused while it is held.
// Arming, signalling and putting the state back to Idle happen under a small
// lock of the state's own (nothing else is locked inside it), so a signal
// that looked at one wait can never land in the next one, for another port.
// The two fields are atomic and may be read without it. An arm observer
// (the status snapshot's, daemon/StatusSnapshot.h) is told of each armed
// wait and of the return to Idle, so a test kit can see that its wait is
// armed before it makes a message arrive.
#pragma once

#include <atomic>
#include <functional>

#include "platform/annotated_mutex.h"
#include "platform/win_types.h"

// WMA: the wireless messaging API the test kit checks; NCI marks the daemon's
// pieces that serve the test kit's commands (as WmaNciTckCommands does). The
// name is in its log lines ("WmaSmsNciData::WaitForEvent").
class WmaSmsNciData {
 public:
  // How long a wait lasts at most.
  static constexpr DWORD kWaitMilliseconds = 300000;

  // Creates the unnamed auto-reset event, not signalled; both fields -1.
  // Throws HresultException with the converted system error when the event
  // cannot be made.
  WmaSmsNciData();
  WmaSmsNciData(const WmaSmsNciData&) = delete;
  WmaSmsNciData& operator=(const WmaSmsNciData&) = delete;
  // Closes the event.
  ~WmaSmsNciData();

  // Arms the wait for the port (event reset, m_nMsgIndex -1, then
  // m_nWaitPort = port) and blocks until the event is set, the time limit
  // passes or the wait fails; returns normally in those cases, after which
  // the caller reads m_nMsgIndex (-1: no message) and puts both fields back
  // to -1. An abandoned wait logs "WaitForSingleObject() failed,
  // WAIT_ABANDONED", puts both fields back to -1 and throws a
  // std::runtime_error with that text.
  void WaitForEvent(INT nPort) { WaitForEvent(nPort, kWaitMilliseconds); }
  // The same with another time limit.
  void WaitForEvent(INT nPort, DWORD dwMilliseconds) { WaitForEvent(nPort, dwMilliseconds, {}); }
  // The same, and it also ends (returns normally, m_nMsgIndex -1 unless a
  // message came first) once bWaiterGone, asked every
  // kGoneCheckMilliseconds, says that whoever waits has gone: a test kit that
  // closed its connection holds the one wait no longer than that. An empty
  // function is never asked.
  void WaitForEvent(INT nPort, DWORD dwMilliseconds, const std::function<bool()>& bWaiterGone);

  // How often a wait asks whether its waiter has gone.
  static constexpr DWORD kGoneCheckMilliseconds = 100;

  // The receiving side's part: when a wait is armed for nPort and no message
  // has ended it yet, hands over the store index and wakes the waiter. True
  // when it did; a later message for the port is not handed over (false).
  bool Signal(INT nPort, INT nMsgIndex);

  // The right to wait, held by one test kit at a time. Taking it never
  // blocks; its holder arms the wait with WaitForEvent and gives it back with
  // Release (or by destroying it), which puts the state back to Idle.
  class Claim {
   public:
    explicit Claim(WmaSmsNciData& data);
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { Release(); }

    // False when another holder had it.
    bool IsHeld() const { return m_bHeld; }
    // Held: m_nMsgIndex and m_nWaitPort back to -1, then the right is given
    // up. Afterwards (or when not held) nothing.
    void Release();

   private:
    WmaSmsNciData& m_data;
    bool m_bHeld;
  };

  // Called on the waiter's thread with the port once WaitForEvent has armed
  // the wait (before it blocks), and with -1 once Release has put the state
  // back to Idle (before another test kit can take the Claim), so calls
  // never overlap and the last one tells the present state. No lock of the
  // state is held during the call, though the caller of Release may hold the
  // store's: the observer takes no lock that is held while the store's is
  // taken. An empty observer removes the one set.
  using ArmObserver = std::function<void(INT nPort)>;
  void SetArmObserver(ArmObserver observer);

  HANDLE m_hEvent;
  std::atomic<INT> m_nWaitPort{-1};
  std::atomic<INT> m_nMsgIndex{-1};

 private:
  void TellArmObserver(INT nPort);

  platform::Mutex m_lock;
  platform::Mutex m_observerLock;
  ArmObserver m_armObserver OSTRID_GUARDED_BY(m_observerLock);
  std::atomic<bool> m_bClaimed{false};
};
