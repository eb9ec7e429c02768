// A stand-in for the daemon inside the test process, for tests of the VM
// side: a TCP server on 127.0.0.1 at a port the system chooses that serves
// each connection with the daemon's own packet processor, over a listener
// registry and a message store the test can see and fill. The test plays the
// receiving side: it stores messages and posts "OstridDaemon/MsgNotify" to a
// listener's window. Needs no fixed port, so it runs beside other tests.
//
// Contract: as in TestSupport.h, helpers report failures through GoogleTest.
// Create it after the TempDevice it serves (Publish writes that device's
// registry); destroying it waits until every client has closed its
// connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "platform/win_types.h"

namespace testsupport {

class StandInDaemon {
 public:
  // Listening when constructed.
  StandInDaemon();
  ~StandInDaemon();
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  // Writes Address() to the registry value OstridDaemon, where the VM side
  // looks for the daemon.
  void Publish() const;

  // Stores a message (a test failure when the store refuses it).
  void Store(std::unique_ptr<SmsMsg> pMsg);
  // Whether the store holds a message for the port.
  bool HoldsMessageFor(INT nPort);
  // The window of the listener registered for the port, or null.
  HWND ListenerWindow(INT nPort);
  // Waits until a listener for the port is registered and returns its window;
  // null, with a test failure, when none comes.
  HWND WaitForListener(INT nPort);
  // Posts "OstridDaemon/MsgNotify" for the port to the window, as the
  // receiving side does once it has stored a message for a listener.
  static void Notify(HWND hVmWnd, INT nPort);

  MsgStore m_store;
  ListenerRegistry m_registry;

 private:
  void Accept();

  int m_listenFd = -1;
  int m_nPort = 0;
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<std::thread> m_connections;
};

// A text message from +4471234567 to the port.
std::unique_ptr<SmsMsg> TextSms(INT nPort, const std::u16string& text, LONGLONG llTimestamp);
// A binary message from +4471234567 to the port.
std::unique_ptr<SmsMsg> BinarySms(INT nPort, const std::vector<BYTE>& data, LONGLONG llTimestamp);

}  // namespace testsupport
