// A stand-in for the daemon inside the test process, for tests of the VM
// side: a TCP server on 127.0.0.1 at a port the system chooses that serves
// each connection with the daemon's own packet processor, over a listener
// registry and a message store the test can see and fill. The test plays the
// receiving side: it stores messages and posts "OstridDaemon/MsgNotify" to a
// listener's window. The test-kit commands wait on a state of the stand-in's
// own and send through routes the test gives (by default they accept and
// send nowhere). Needs no fixed port, so it runs beside other tests.
//
// Contract: as in TestSupport.h, helpers report failures through GoogleTest.
// Create it after the TempDevice it serves (Publish writes that device's
// registry); destroying it waits until every client has closed its
// connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/WmaNciTckCommands.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/win_types.h"

namespace testsupport {

class StandInDaemon {
 public:
  // The send routes of the test-kit command SendSmsMsg.
  struct SendRoutes {
    decltype(WmaNciTckSetup::pfnSendText) pfnSendText;
    decltype(WmaNciTckSetup::pfnSendBinary) pfnSendBinary;
  };

  // Listening when constructed.
  StandInDaemon();
  explicit StandInDaemon(SendRoutes routes);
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
  // The test-kit wait state, and how long a wait lasts (read per connection).
  WmaSmsNciData m_wait;
  std::atomic<DWORD> m_dwWaitMs{10000};

 private:
  void Accept();

  SendRoutes m_routes;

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
