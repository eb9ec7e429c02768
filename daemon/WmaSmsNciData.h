// The test-kit wait state: the rendezvous between a test-kit connection that
// waits for the next SMS on a port and the receiving side that stores it.
//
// The waiter arms the wait with WaitForEvent and blocks; the receiving side,
// after storing a whole message for exactly m_nWaitPort at index i, writes i
// into m_nMsgIndex and then sets m_hEvent (see Signal). The waiter resets the
// event before it publishes the port, and the signaller writes the index
// before it sets the event, so a woken waiter always reads the index of the
// message that woke it. No lock is taken: the two fields are atomic.
// One wait state per process, so one test kit waits at a time.
#pragma once

#include <atomic>

#include "platform/win_types.h"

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
  void WaitForEvent(INT nPort, DWORD dwMilliseconds);

  // The receiving side's part: when a wait is armed for nPort, hands over the
  // store index and wakes the waiter. True when it did.
  bool Signal(INT nPort, INT nMsgIndex);

  HANDLE m_hEvent;
  std::atomic<INT> m_nWaitPort{-1};
  std::atomic<INT> m_nMsgIndex{-1};
};
