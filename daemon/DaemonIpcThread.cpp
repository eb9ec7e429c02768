#include "daemon/DaemonIpcThread.h"

#include <chrono>
#include <exception>
#include <new>
#include <set>
#include <typeinfo>

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RegUtil.h"
#include "daemon/ServerAddress.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "utils/SocketInputStream.h"
#include "utils/SocketOutputStream.h"
#include "utils/WinHandle.h"

namespace {

constexpr const char* kServerFunc = "DaemonIpcThread::run";
// A start mode other than CJavaThread::START_RESUMED: created, not yet running.
constexpr int kStartSuspended = 1;

// An accept failure that leaves the listening socket usable: the server logs
// it (SocketConn::Accept did) and accepts again. Only errors that say the
// socket itself is gone or unusable (as when it is shut down at exit) end the
// server, so a client or a passing shortage of descriptors cannot stop it.
bool IsRetryableAcceptError(HRESULT hr) {
  for (int nErr : {WSAEBADF, WSAENOTSOCK, WSAEINVAL, WSAEOPNOTSUPP, WSAEFAULT}) {
    if (hr == HRESULT_FROM_WIN32(nErr)) return false;
  }
  return true;
}

// The sockets of the connection threads that have not closed them yet. A
// socket leaves the set in the same locked step that closes it, so EndAll
// never shuts down a descriptor that was closed and handed out again. Never
// destroyed: connection threads may end while the process exits.
struct LiveConnections {
  platform::Mutex mutex;
  platform::CondVar allClosed;
  std::set<SOCKET> sockets OSTRID_GUARDED_BY(mutex);
};

LiveConnections& Live() {
  static LiveConnections* const pLive = new LiveConnections;
  return *pLive;
}

// The connections served at once at most: the setting IpcMaxConnections, or
// kDefaultMaxConnections when it is absent or 0.
DWORD ReadMaxConnections() {
  const DWORD dwSetting = GetSettingDword(u"IpcMaxConnections");
  return dwSetting != 0 ? dwSetting : kDaemonIpcDefaultMaxConnections;
}

// The connection threads that hold their sockets.
std::size_t LiveConnectionCount() {
  LiveConnections& live = Live();
  platform::MutexLock lock(&live.mutex);
  return live.sockets.size();
}

}  // namespace

// ---- DaemonIpcThread ----------------------------------------------------------

DaemonIpcThread::DaemonIpcThread() : CJavaThread("DaemonIpcThread", kDaemonIpcStackBytes, false) {}

DaemonIpcThread::~DaemonIpcThread() { StopServer(); }

void DaemonIpcThread::StopServer() {
  // Shutting the listening socket down wakes a thread blocked in accept (and
  // fails any later accept); the socket itself is closed by m_conn's
  // destructor.
  m_bStopRequested = true;
  {
    platform::MutexLock lock(&m_setupLock);
    m_bStopping = true;
    m_conn.StopAccepting();
  }
  if (getThreadHandle() != nullptr) WaitForSingleObject(getThreadHandle(), kEndWaitMilliseconds);
}

void DaemonIpcThread::EndServing() {
  StopServer();
  DaemonAccepterThread::EndAll(kEndWaitMilliseconds);
}

void DaemonIpcThread::run() {
  std::string strAddress;
  platform::MutexLock setupLock(&m_setupLock);
  if (m_bStopping) return;
  try {
    m_conn.Create();
    strAddress = GetDeviceServerIP();
    int nErr = m_conn.Bind(strAddress, kDaemonIpcPort);
    if (nErr != 0) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true, "bind(%s:%d) failed, error=%d", strAddress.c_str(),
                      kDaemonIpcPort, nErr);
      throw IOException(u"bind() failed", SystemErrorCode(nErr));
    }
    m_conn.Listen(kDaemonIpcBacklog);
  } catch (const std::exception& e) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true, "caught %s(%s)", typeid(e).name(), e.what());
    TraceLog_Flush();
    return;
  }
  setupLock.Unlock();

  // Peers are looked up here, where one netlink socket (open before the start
  // is announced) serves every connection, and judged on their own threads.
  const PeerUserPolicy policy = ReadPeerUserPolicy();
  const DWORD dwMaxConnections = ReadMaxConnections();
  platform::TcpSocketQuery peerQuery;

  SetSettingString(u"OstridDaemon", FormatString(u"%S:%d", strAddress.c_str(), kDaemonIpcPort));
  TraceLog_Flush();

  WinHandle hStartedEvent(CreateEventW(nullptr, TRUE, FALSE, ipc::kStartedEventName));
  if (!SetEvent(hStartedEvent.Get())) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true, "SetEvent() failed, dwErr=%d",
                    static_cast<int>(GetLastError()));
  }

  try {
    for (;;) {
      std::string strClient;
      SOCKET client = INVALID_SOCKET;
      try {
        client = m_conn.Accept(strClient);
      } catch (const IOException& e) {
        if (!IsRetryableAcceptError(e.m_hr)) throw;
        Sleep(kAcceptRetryMilliseconds);
        continue;
      }
      if (client == INVALID_SOCKET) break;  // StopServer
      const std::size_t nOpen = LiveConnectionCount();
      if (nOpen >= dwMaxConnections) {
        closesocket(client);
        TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true,
                        "client(%s) closed at once, %u connections are open (IpcMaxConnections=%u)", strClient.c_str(),
                        static_cast<unsigned>(nOpen), static_cast<unsigned>(dwMaxConnections));
        continue;
      }
      StartAccepterThread(client, strClient, policy, policy.bCheck ? LookUpPeer(peerQuery, client) : PeerLookup{});
    }
  } catch (const std::exception& e) {
    TraceLog_Flush();
    TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true, "Accept() failed, caught %s(%s)", typeid(e).name(),
                    e.what());
    TraceLog_Flush();
  }
}

void DaemonIpcThread::StartAccepterThread(SOCKET client, const std::string& strClient, const PeerUserPolicy& policy,
                                          const PeerLookup& lookup) {
  DaemonAccepterThread* pThread = nullptr;
  try {
    pThread = new DaemonAccepterThread(client, strClient, policy, lookup);
  } catch (const std::bad_alloc&) {
    closesocket(client);
    TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true,
                    "new DaemonAccepterThread(%s) failed, connection closed", strClient.c_str());
    return;
  }
  // Created suspended first: once resumed, the thread may end and delete
  // itself at any moment, so the check for a missing thread comes before.
  pThread->start(kStartSuspended);
  if (pThread->getThreadHandle() == nullptr) {
    DWORD dwErr = GetLastError();
    delete pThread;  // it never ran: its destructor closes the socket
    TraceLog_Printf(TRACE_LEVEL_ERROR, kServerFunc, false, true,
                    "CreateThread() failed for client(%s), error=%d, connection closed", strClient.c_str(),
                    static_cast<int>(dwErr));
    return;
  }
  pThread->resume();
}

void DaemonIpcThread::finalize() {
  if (m_bStopRequested.load()) return;
  m_bEnded = true;
  HWND hWnd = GetDaemonWindow();
  if (hWnd != nullptr) PostMessageW(hWnd, WM_DESTROY, 0, 0);
}

// ---- DaemonAccepterThread -----------------------------------------------------

DaemonAccepterThread::DaemonAccepterThread(SOCKET client, const std::string& strClient, const PeerUserPolicy& policy,
                                           const PeerLookup& lookup)
    : CJavaThread(FormatStringA("DaemonAccepterThread(%s)", strClient.c_str()), kDaemonIpcStackBytes, true),
      m_socket(client),
      m_strClient(strClient),
      m_policy(policy),
      m_lookup(lookup) {
  LiveConnections& live = Live();
  platform::MutexLock lock(&live.mutex);
  live.sockets.insert(m_socket);
}

DaemonAccepterThread::~DaemonAccepterThread() {
  if (m_socket == INVALID_SOCKET) return;
  LiveConnections& live = Live();
  platform::MutexLock lock(&live.mutex);
  closesocket(m_socket);
  live.sockets.erase(m_socket);
  live.allClosed.NotifyAll();
}

void DaemonAccepterThread::EndAll(DWORD dwMilliseconds) {
  LiveConnections& live = Live();
  platform::MutexLock lock(&live.mutex);
  for (SOCKET socket : live.sockets) shutdown(socket, SD_BOTH);
  lock.Unlock();
  // A test kit waiting for a message wakes as if its wait had timed out.
  SetEvent(GetWmaSmsNciData().m_hEvent);
  lock.Lock();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  while (!live.sockets.empty() && live.allClosed.WaitUntil(&live.mutex, deadline)) {
  }
}

void DaemonAccepterThread::run() {
  SocketInputStream in(m_socket);
  SocketOutputStream out(m_socket);
  if (!AdmitPeer(m_policy, m_lookup, in, m_strClient)) return;
  try {
    while (m_processor.ProcessPacket(in, out)) {
    }
  } catch (const std::exception& e) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "DaemonAccepterThread::run", false, true,
                    "ProcessPacket() failed, Caught %s(%s)", typeid(e).name(), e.what());
    TraceLog_Flush();
  }
}

void DaemonAccepterThread::finalize() {
  int nShutdownErr = 0;
  int nCloseErr = 0;
  {
    LiveConnections& live = Live();
    platform::MutexLock lock(&live.mutex);
    if (shutdown(m_socket, SD_BOTH) != 0) nShutdownErr = WSAGetLastError();
    if (closesocket(m_socket) != 0) nCloseErr = WSAGetLastError();
    live.sockets.erase(m_socket);
    m_socket = INVALID_SOCKET;
    live.allClosed.NotifyAll();
  }
  if (nShutdownErr != 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "DaemonAccepterThread::finalize", false, true, "shutdown() failed, error=%d",
                    nShutdownErr);
  }
  if (nCloseErr != 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "DaemonAccepterThread::finalize", false, true, "closesocket() failed, error=%d",
                    nCloseErr);
  }
}
