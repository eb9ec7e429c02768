// The test kit's commands (see WmaNciTckCommands.h): SendSmsMsg and
// WaitForSmsMsg of DaemonIpcPacketProcessor::HandleWmaNciTck.
#include "daemon/WmaNciTckCommands.h"

#include <poll.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/IpcProtocol.h"
#include "daemon/MsgStore.h"
#include "daemon/WmaUrl.h"
#include "utils/BufferedOutputStream.h"
#include "utils/DataInputStream.h"
#include "utils/DataOutputStream.h"
#include "utils/SocketInputStream.h"
#include "utils/WString.h"

namespace {

constexpr const char* kHandleWmaNciTck = "DaemonIpcPacketProcessor::HandleWmaNciTck";

// UTF-8 bytes as UTF-16 text, ending at the first U+0000.
std::u16string WideFromUtf8(const BYTE* pBytes, int nCount) {
  if (nCount == 0) return {};
  WCHAR* pszWide = Utf8ToWide(reinterpret_cast<const char*>(pBytes), nCount);
  if (pszWide == nullptr) throw std::bad_alloc();
  std::u16string text(pszWide);
  std::free(pszWide);
  return text;
}

// UTF-16 text as UTF-8 bytes.
std::string Utf8FromWide(const std::u16string& text) {
  if (text.empty()) return {};
  char* pszUtf8 = WideToUtf8(text.data(), static_cast<int>(text.size()));
  if (pszUtf8 == nullptr) throw std::bad_alloc();
  std::string bytes(pszUtf8);
  std::free(pszUtf8);
  return bytes;
}

// The messaging address the test kit sent, as UTF-8 text, and the port it
// names (WmaUrl::GetSmsPort). Text that would not reach the parser whole (a
// zero byte, which ends the text, or an ill-formed sequence, which would
// become U+FFFD) throws IllegalArgumentException (E_INVALIDARG) "address holds
// a zero byte" or "address is not well-formed UTF-8", like a malformed URL.
struct TestKitAddress {
  std::u16string strHost;
  INT nPort;
};

TestKitAddress ParseAddress(const std::string& strAddress) {
  if (strAddress.find('\0') != std::string::npos) {
    throw IllegalArgumentException(u"address holds a zero byte", E_INVALIDARG);
  }
  const std::u16string text = WideFromUtf8(reinterpret_cast<const BYTE*>(strAddress.data()),
                                           static_cast<int>(strAddress.size()));
  if (Utf8FromWide(text) != strAddress) {
    throw IllegalArgumentException(u"address is not well-formed UTF-8", E_INVALIDARG);
  }
  const WmaUrl url(text);
  return {url.GetHost(), url.GetSmsPort()};
}

// The rest of the request of which `packet` holds the connection type and
// the command code.
ipc::TestKitRequest ReadRequest(ByteOrderReversedDataInputStream& in, coding::Bytes& packet) {
  while (DaemonIpcPacketProcessor::ReadRequestField(in, packet)) {
  }
  ipc::TestKitRequest request;
  if (ipc::DecodeTestKitRequest(packet, &request) != ipc::DecodeStatus::kOk) {
    throw std::logic_error("the request read does not decode");
  }
  return request;
}

void WriteStatus(ByteOrderReversedDataOutputStream& out, std::uint8_t cStatus) { out.Write(cStatus); }

// The failure of a command: its line, then the status 0xFF.
void Fail(ByteOrderReversedDataOutputStream& out, const std::exception& e) {
  TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleWmaNciTck, false, true, "Caught %s(%s)", typeid(e).name(), e.what());
  WriteStatus(out, ipc::kStatusFailure);
}

void SendSmsMsg(ByteOrderReversedDataInputStream& in, ByteOrderReversedDataOutputStream& out,
                const WmaNciTckSetup& setup, coding::Bytes& packet) {
  HRESULT hr = S_OK;
  try {
    const ipc::TestKitRequest request = ReadRequest(in, packet);
    const coding::Bytes& payload = request.m_payload;
    const int nPayload = static_cast<int>(payload.size());  // the reader holds at most INT_MAX
    const std::uint8_t cBinary = request.m_cBinary;
    const TestKitAddress address = ParseAddress(request.m_strAddress);
    const INT nPort = address.nPort;
    if (cBinary == ipc::kBinaryFlagBinary) {
      const BYTE* pData = nPayload > 0 ? payload.data() : nullptr;
      hr = setup.pfnSendBinary(address.strHost, nPort, nPayload, pData);
    } else if (cBinary == ipc::kBinaryFlagText) {
      const std::u16string text = WideFromUtf8(payload.data(), nPayload);
      hr = setup.pfnSendText(address.strHost, nPort, static_cast<INT>(text.size()), text.c_str());
    } else {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleWmaNciTck, false, true, "binary flag %u is neither 0 nor 1",
                      static_cast<unsigned>(cBinary));
      hr = E_INVALIDARG;
    }
  } catch (const std::exception& e) {
    Fail(out, e);
    return;
  }
  WriteStatus(out, hr < 0 ? ipc::kStatusFailure : ipc::kStatusOk);
}

// True once the peer of the connection that `in` reads has closed its side
// (or the connection failed): nobody is left to hand a message to. Only a
// socket's stream can tell; bytes the peer sent and that are waiting to be
// read mean it is still there.
bool PeerHasGone(IInputStream& in) {
  const auto* pSocketIn = dynamic_cast<const SocketInputStream*>(&in);
  if (pSocketIn == nullptr) return false;
  pollfd peer{pSocketIn->GetSocket(), POLLIN, 0};
  if (poll(&peer, 1, 0) <= 0) return false;
  if ((peer.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char cByte = 0;
  return recv(peer.fd, &cByte, 1, MSG_PEEK) <= 0;
}

// What WaitForSmsMsg works with.
struct WaitContext {
  MsgStore& store;
  WmaSmsNciData& wait;
  DWORD dwWaitMilliseconds;
  // Whether the test kit has gone; empty: it never goes.
  std::function<bool()> bTestKitGone;
};

void WaitForSmsMsg(ByteOrderReversedDataInputStream& in, ByteOrderReversedDataOutputStream& out,
                   const WaitContext& context, coding::Bytes& packet, std::unique_ptr<GenericMsg>& pTaken) {
  MsgStore& store = context.store;
  WmaSmsNciData& wait = context.wait;
  INT nPort = -1;
  std::unique_ptr<WmaSmsNciData::Claim> pClaim;
  INT nIndex = -1;
  try {
    nPort = ParseAddress(ReadRequest(in, packet).m_strAddress).nPort;
    pClaim = std::make_unique<WmaSmsNciData::Claim>(wait);
    if (!pClaim->IsHeld()) {
      // One wait state: a second waiter could be handed the first one's
      // message, or leave it waiting on a port it did not ask for.
      TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleWmaNciTck, false, true,
                      "WaitForSmsMsg(nPort=%d) refused, a test kit waits already (m_nWaitPort=%d)",
                      static_cast<int>(nPort), static_cast<int>(wait.m_nWaitPort.load()));
      WriteStatus(out, ipc::kStatusFailure);
      return;
    }
    wait.WaitForEvent(nPort, context.dwWaitMilliseconds, context.bTestKitGone);
    nIndex = wait.m_nMsgIndex.load();
    if (nIndex == -1) {
      pClaim->Release();
      // A test kit that closed its connection gives the wait up at once.
      if (context.bTestKitGone && context.bTestKitGone()) throw std::runtime_error("the test kit has gone");
      throw std::runtime_error("WaitForEvent() timeout");
    }
  } catch (const std::exception& e) {
    Fail(out, e);
    return;
  }

  // The store's lock is held from the check to the removal; a failure's
  // line is composed under it and written once it is given up, since an
  // ERROR line flushes the log file, which other connections must not wait
  // for.
  std::string strError;
  const char* pszFailure = nullptr;
  std::exception_ptr pWriteError;
  {
    MsgStore::Guard guard(store);
    GenericMsg* pMsg = store.GetMsg(nIndex);
    const auto* pSms = dynamic_cast<const SmsMsg*>(pMsg);
    if (pSms == nullptr) {
      strError = FormatStringA("typeof GenericMsg(msgIndex=%d) is not SmsMsg, the actual type is %s",
                               static_cast<int>(nIndex), pMsg != nullptr ? typeid(*pMsg).name() : "(empty slot)");
      pszFailure = "typeof msg is not SmsMsg";
    } else if (pSms->m_nDstPort != nPort) {
      // The message that woke the wait was read meanwhile and its slot reused.
      strError = FormatStringA("SmsMsg(msgIndex=%d) is for port %d, not for nPort=%d", static_cast<int>(nIndex),
                               static_cast<int>(pSms->m_nDstPort), static_cast<int>(nPort));
      pszFailure = "msg is for another port";
    } else {
      pClaim->Release();
      try {
        ipc::WaitForSmsMsgReply reply;
        reply.m_msg = DaemonIpcPacketProcessor::RecordOf(*pSms);
        const coding::Bytes bytes = ipc::EncodeWaitForSmsMsgReply(reply);
        out.WriteFully(bytes.data(), static_cast<int>(bytes.size()));
        pTaken = store.TakeMsg(nIndex);
      } catch (const std::exception& e) {
        strError = FormatStringA("DataOutputStream.Write() failed, Caught %s(%s)", typeid(e).name(), e.what());
        pWriteError = std::current_exception();
      }
    }
  }
  if (pszFailure != nullptr) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleWmaNciTck, false, true, "%s", strError.c_str());
    pClaim->Release();
    Fail(out, std::runtime_error(pszFailure));
    return;
  }
  if (pWriteError != nullptr) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleWmaNciTck, false, true, "%s", strError.c_str());
    std::rethrow_exception(pWriteError);
  }
}

}  // namespace

void DaemonIpcPacketProcessor::HandleWmaNciTck(IInputStream& in, IOutputStream& out) {
  MsgStore& store = Store();
  WmaSmsNciData& wait = m_testKit.pWaitState != nullptr ? *m_testKit.pWaitState : GetWmaSmsNciData();

  // A message handed to a waiting test kit is out of the store while its
  // reply is on the way; when the reply cannot be delivered it goes back.
  std::unique_ptr<GenericMsg> pTaken;
  try {
    ByteOrderReversedDataInputStream dataIn(in);
    BufferedOutputStream buffered(out);
    ByteOrderReversedDataOutputStream dataOut(buffered);

    // The command code; each command reads the rest of its request, an
    // unknown code has none.
    coding::Bytes packet = {ipc::kConnTypeTestKit};
    ReadRequestField(dataIn, packet);
    switch (packet.back()) {
      case ipc::kCmdSendSmsMsg: SendSmsMsg(dataIn, dataOut, m_testKit, packet); break;
      case ipc::kCmdWaitForSmsMsg:
        WaitForSmsMsg(dataIn, dataOut, {store, wait, m_testKit.dwWaitMilliseconds, [&in] { return PeerHasGone(in); }},
                      packet, pTaken);
        break;
      default: break;
    }
    buffered.Flush();
  } catch (...) {
    if (pTaken != nullptr) PutBack(store, pTaken, kHandleWmaNciTck);
    throw;
  }
}
