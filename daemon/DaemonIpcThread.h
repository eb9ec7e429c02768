// The IPC server: DaemonIpcThread listens on TCP port 27021 at the address
// chosen by GetDeviceServerIP, publishes "<address>:27021" in the registry
// value OstridDaemon, sets the named event OstridDaemonStartedEvent and then
// accepts connections for the rest of the daemon's life, serving each on a
// DaemonAccepterThread of its own. When the server thread ends, for whatever
// reason, it posts WM_DESTROY to the daemon window and so ends the daemon.
//
// A connection carries packets with no length field, each beginning with a
// one-byte connection type (DaemonIpcPacketProcessor reads and dispatches
// them). A connection is served only when its peer passes the peer user
// check (daemon/PeerUserCheck.h): outside test-kit mode, processes of the
// daemon's own user, and only up to a number at once (IpcMaxConnections,
// below). Connections are independent: each thread owns its socket, and the
// server never waits for them while it runs. Before the process-wide objects
// are destroyed, EndServing ends the server and every connection thread, so
// that none of them uses an object that is gone.
#pragma once

#include <atomic>
#include <string>

#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/IpcProtocol.h"
#include "daemon/PeerUserCheck.h"
#include "daemon/SocketConn.h"
#include "platform/annotated_mutex.h"
#include "platform/winsock.h"
#include "utils/CJavaThread.h"

// The server's TCP port, listen backlog and the threads' stack reservation.
// The backlog is the system's maximum (the kernel lowers it further to
// net.core.somaxconn): a burst of connections waits to be accepted instead of
// having its SYNs dropped and retried a second later.
inline constexpr int kDaemonIpcPort = ipc::kPort;
inline constexpr int kDaemonIpcBacklog = SOMAXCONN;
inline constexpr DWORD kDaemonIpcStackBytes = 4096;
// The connections served at once when the setting IpcMaxConnections (a DWORD,
// read when the server starts) is absent or 0. A connection accepted while
// that many are open is closed at once with one ERROR line, "client(<client>)
// closed at once, <n> connections are open (IpcMaxConnections=<limit>)", so
// idle connections cannot exhaust the daemon's threads.
inline constexpr DWORD kDaemonIpcDefaultMaxConnections = 1024;

class DaemonIpcThread : public CJavaThread {
 public:
  // The one server object of the process (built with the process-wide
  // objects): named "DaemonIpcThread", not self-deleting, no socket yet.
  DaemonIpcThread();
  // StopServer, then closes the listening socket and releases the thread
  // handle.
  ~DaemonIpcThread() override;

  // Shuts the listening socket down, which ends a running server thread (one
  // still setting up ends once it has), and waits (a few seconds at most) for
  // that thread to end, so that it never runs on a destroyed object. A server
  // ended this way writes no ERROR line and does not count as ended by
  // itself (HasEnded stays false). Safe to call again.
  void StopServer();

  // Ends the IPC service while the process-wide objects still exist:
  // StopServer, then DaemonAccepterThread::EndAll. The daemon's entry calls it
  // after WinMain returns.
  void EndServing();

  // True once run has ended: the server stopped by itself, not because the
  // daemon was asked to stop.
  bool HasEnded() const { return m_bEnded.load(); }

  // How long StopServer waits for the server thread, and EndAll for the
  // connection threads.
  static constexpr DWORD kEndWaitMilliseconds = 5000;
  // The pause before the next accept after a failure that leaves the
  // listening socket usable (a shortage of descriptors, buffers or memory, a
  // client's reset), so that a lasting shortage does not spin.
  static constexpr DWORD kAcceptRetryMilliseconds = 100;

 protected:
  // Create, bind and listen; publish the address; set the started event;
  // read the peer user policy; accept until StopServer. A standard exception
  // while setting up or accepting is logged and ends run; the daemon's own
  // exceptions leave it (the thread entry logs them). Accept failures that a
  // client or a passing shortage causes are logged and the server goes on
  // accepting.
  void run() override;
  // Unless StopServer ended the server: marks it ended and posts WM_DESTROY
  // (0, 0) to the daemon window.
  void finalize() override;

 private:
  // Starts a connection thread for an accepted socket. When no thread can be
  // made the connection is closed and an ERROR line logged; the server goes
  // on.
  static void StartAccepterThread(SOCKET client, const std::string& strClient, const PeerUserPolicy& policy,
                                  const PeerLookup& lookup);

  // Set up by run under m_setupLock, then used by run alone without it (only
  // StopServer, under the lock, shuts it down from another thread).
  SocketConn m_conn;
  // Held while the socket is set up and while the destructor shuts it down,
  // so that a destructor running early either finds a listening socket to
  // shut down or marks the server as stopping before it begins.
  platform::Mutex m_setupLock;
  bool m_bStopping OSTRID_GUARDED_BY(m_setupLock) = false;
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bEnded{false};
};

class DaemonAccepterThread : public CJavaThread {
 public:
  // Takes ownership of the connected socket. The thread is named
  // "DaemonAccepterThread(<client>)" and deletes itself when it ends; a
  // thread object that never ran closes the socket when it is destroyed.
  // The connection is served when `policy` admits its peer as `lookup`
  // found it (AdmitPeer).
  DaemonAccepterThread(SOCKET client, const std::string& strClient, const PeerUserPolicy& policy,
                       const PeerLookup& lookup);
  ~DaemonAccepterThread() override;

  // Shuts down the socket of every connection thread, which ends them, wakes
  // a test kit waiting for a message (its connection then ends too), and
  // waits until every connection thread has closed its socket, at most
  // dwMilliseconds. Requires the process-wide objects.
  static void EndAll(DWORD dwMilliseconds);

 protected:
  // Admits the peer (AdmitPeer; a refused one is closed at once), then
  // serves packets until ProcessPacket returns false (the peer closed or a
  // receive failed). A standard exception is logged as "ProcessPacket()
  // failed, Caught %s(%s)" and ends the connection; the daemon's own
  // exceptions leave run (the thread entry logs them).
  void run() override;
  // Shuts the socket down and closes it, logging either failure.
  void finalize() override;

 private:
  DaemonIpcPacketProcessor m_processor;
  SOCKET m_socket;
  std::string m_strClient;
  PeerUserPolicy m_policy;
  PeerLookup m_lookup;
};
