#include "tests/support/StandInDaemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/IpcProtocol.h"
#include "daemon/RegUtil.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "utils/SocketInputStream.h"
#include "utils/SocketOutputStream.h"

namespace testsupport {

namespace {

HRESULT AcceptText(const std::u16string&, INT, INT, const WCHAR*) { return S_OK; }
HRESULT AcceptBinary(const std::u16string&, INT, INT, const BYTE*) { return S_OK; }

}  // namespace

StandInDaemon::StandInDaemon() : StandInDaemon(SendRoutes{&AcceptText, &AcceptBinary}) {}

StandInDaemon::StandInDaemon(SendRoutes routes) : m_routes(routes) {
  m_listenFd = ListenOnLoopback(16, &m_nPort);
  if (m_listenFd >= 0) m_acceptor = std::thread([this] { Accept(); });
}

StandInDaemon::~StandInDaemon() {
  if (m_listenFd < 0) return;
  shutdown(m_listenFd, SHUT_RDWR);
  m_acceptor.join();
  close(m_listenFd);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (std::thread& t : m_connections) t.join();
}

std::string StandInDaemon::Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }

void StandInDaemon::Publish() const { WriteSettingString(u"OstridDaemon", ToUtf16(Address())); }

void StandInDaemon::Store(std::unique_ptr<SmsMsg> pMsg) {
  bool bComplete = false;
  EXPECT_GE(m_store.AddMsg(pMsg, bComplete), 0) << "the store refused a message";
}

bool StandInDaemon::HoldsMessageFor(INT nPort) { return m_store.FindSmsMsgByDstPort(nPort) >= 0; }

HWND StandInDaemon::ListenerWindow(INT nPort) {
  ListenerRegistry::Guard guard(m_registry);
  SmsListener* pListener = m_registry.FindListenerByPort(nPort);
  return pListener != nullptr ? pListener->m_hVmWnd : nullptr;
}

HWND StandInDaemon::WaitForListener(INT nPort) {
  HWND hWnd = nullptr;
  if (!Eventually([&] { return (hWnd = ListenerWindow(nPort)) != nullptr; })) {
    ADD_FAILURE() << "no listener for port " << nPort;
  }
  return hWnd;
}

void StandInDaemon::Notify(HWND hVmWnd, INT nPort) {
  UINT uMsg = RegisterWindowMessageW(ipc::kMsgNotifyName);
  EXPECT_TRUE(PostMessageW(hVmWnd, uMsg, ipc::ComposeMsgNotifyWParam(nPort), 0)) << "notify " << nPort;
}

void StandInDaemon::Accept() {
  for (;;) {
    int fd = accept(m_listenFd, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.emplace_back([this, fd] {
      WmaNciTckSetup testKit;
      testKit.pWaitState = &m_wait;
      testKit.dwWaitMilliseconds = m_dwWaitMs;
      testKit.pfnSendText = m_routes.pfnSendText;
      testKit.pfnSendBinary = m_routes.pfnSendBinary;
      DaemonIpcPacketProcessor processor(m_registry, m_store, testKit);
      SocketInputStream in(fd);
      SocketOutputStream out(fd);
      try {
        while (processor.ProcessPacket(in, out)) {
        }
      } catch (...) {
      }
      close(fd);
    });
  }
}

std::unique_ptr<SmsMsg> TextSms(INT nPort, const std::u16string& text, LONGLONG llTimestamp) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nPort;
  pMsg->m_strAddress = u"+4471234567";
  pMsg->m_strText = text;
  pMsg->m_llTimestamp = llTimestamp;
  return pMsg;
}

std::unique_ptr<SmsMsg> BinarySms(INT nPort, const std::vector<BYTE>& data, LONGLONG llTimestamp) {
  auto pMsg = TextSms(nPort, u"", llTimestamp);
  pMsg->m_bIsBinary = true;
  pMsg->m_binData = ByteArray(data.data(), static_cast<int>(data.size()));
  return pMsg;
}

}  // namespace testsupport
