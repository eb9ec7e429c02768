// The packet reader of an IPC connection and the SMS commands (connection
// type 2; the codes and layouts are those of daemon/IpcProtocol.h; the
// test-kit commands are in daemon/WmaNciTckCommands.cpp). Requests
// and replies are little-endian; each reply is collected in a buffered stream
// and sent in one piece after the command has finished, so a request cut
// short gets no reply bytes.
#include "daemon/DaemonIpcPacketProcessor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/IpcProtocol.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/SmsEventLog.h"
#include "platform/window.h"
#include "utils/BufferedOutputStream.h"
#include "utils/ByteArray.h"
#include "utils/DataInputStream.h"
#include "utils/DataOutputStream.h"
#include "utils/WString.h"

namespace {

constexpr const char* kHandleSms = "DaemonIpcPacketProcessor::HandleSms";

// The sender address as the VM sees it: "sms://" and the address as 8-bit
// text (UTF-8).
std::string SmsAddressText(const std::u16string& strAddress) {
  std::string strText = "sms://";
  if (strAddress.empty()) return strText;
  char* pszUtf8 = WideToUtf8(strAddress.data(), static_cast<int>(strAddress.size()));
  if (pszUtf8 == nullptr) throw std::bad_alloc();
  strText += pszUtf8;
  std::free(pszUtf8);
  return strText;
}

// The listener commands write their ERROR lines after releasing the
// registry's lock: a log call may be slow, and other connections and the
// receiving side need the registry meanwhile.
void OpenSmsListener(const ipc::SmsRequest& request, DataOutputStream& out, ListenerRegistry& registry,
                     MsgStore& store) {
  const INT nPort = request.m_nPort;
  if (!ListenerRegistry::IsSmsPort(nPort)) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleSms, false, true,
                    "nPort=%d is out of range [0, 65535], ERROR_FILE_NOT_FOUND", nPort);
    out.Write(static_cast<std::int32_t>(ipc::kHrNotFound));
    return;
  }
  HRESULT hr = ipc::kHrOk;
  void* pLiveListener = nullptr;  // the listener that holds the port, for the log line
  {
    ListenerRegistry::Guard guard(registry);
    SmsListener* pListener = registry.FindListenerByPort(nPort);
    if (pListener != nullptr && pListener->IsOpenerAlive()) {
      pLiveListener = static_cast<void*>(pListener);
      hr = ipc::kHrAlreadyExists;
    } else {
      if (pListener != nullptr) registry.RemoveListener(pListener);
      registry.AddListener(std::make_unique<SmsListener>(nPort, DwordToHwnd(request.m_dwWindow), store));
    }
  }
  if (hr == ipc::kHrAlreadyExists) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleSms, false, true,
                    "The opener of pListener(%p) is still alive, ERROR_ALREADY_EXISTS", pLiveListener);
  }
  out.Write(static_cast<std::int32_t>(hr));
}

void CloseSmsListener(const ipc::SmsRequest& request, DataOutputStream& out, ListenerRegistry& registry) {
  const INT nPort = request.m_nPort;
  HRESULT hr = ipc::kHrOk;
  {
    ListenerRegistry::Guard guard(registry);
    SmsListener* pListener = registry.FindListenerByPort(nPort);
    if (pListener != nullptr) {
      registry.RemoveListener(pListener);
    } else {
      hr = ipc::kHrNotFound;
    }
  }
  if (hr == ipc::kHrNotFound) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleSms, false, true, "failed to find Sms Listener");
  }
  out.Write(static_cast<std::int32_t>(hr));
}

// Takes the lowest message for the port out of the store into pReadMsg and
// writes the reply.
void ReadSmsMsg(const ipc::SmsRequest& request, DataOutputStream& out, MsgStore& store,
                std::unique_ptr<GenericMsg>& pReadMsg) {
  const INT nLocalPort = request.m_nPort;
  ipc::ReadSmsMsgReply reply;
  int nIndex = -1;
  {
    MsgStore::Guard guard(store);
    nIndex = store.FindSmsMsgByDstPort(nLocalPort);
    if (nIndex == -1) {
      reply.m_hr = ipc::kHrNotFound;
    } else {
      // The search found an SmsMsg in that slot, and the lock is held.
      reply.m_msg = DaemonIpcPacketProcessor::RecordOf(static_cast<const SmsMsg&>(*store.GetMsg(nIndex)));
      pReadMsg = store.TakeMsg(nIndex);
    }
  }
  // Logged after the store's lock is given up: an ERROR line flushes the log
  // file, which other connections must not wait for.
  if (reply.m_hr == ipc::kHrNotFound) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kHandleSms, false, true, "FindSmsMsgByDstPort(nLocalPort=%d) failed",
                    nLocalPort);
  } else {
    SmsEventLog_Read(nLocalPort, nIndex);
  }
  coding::Bytes bytes = ipc::EncodeReadSmsMsgReply(reply);
  out.WriteFully(bytes.data(), static_cast<int>(bytes.size()));
}

// Appends a payload of nCount bytes, as a byte array reads its bytes from a
// data stream: in steps of at most 64 KiB, at most INT_MAX bytes in all, and
// cut short with the failure of IInputStream::ReadFully for the whole count.
void ReadPayload(DataInputStream& in, coding::Bytes& packet, std::uint64_t nCount) {
  constexpr std::uint64_t kStep = 64 * 1024;
  std::uint64_t nDone = 0;
  while (nDone < nCount) {
    const std::uint64_t nStep = std::min(nCount - nDone, kStep);
    if (nDone + nStep > static_cast<std::uint64_t>(INT_MAX)) break;  // no array holds more
    const std::size_t nAt = packet.size();
    packet.resize(nAt + nStep);
    const int n = in.IInputStream::ReadAtMost(packet.data() + nAt, static_cast<int>(nStep));
    packet.resize(nAt + static_cast<std::size_t>(n));
    nDone += static_cast<std::uint64_t>(n);
    if (static_cast<std::uint64_t>(n) < nStep) break;
  }
  if (nDone < nCount) {
    IInputStream::ThrowReadTruncated(static_cast<std::int64_t>(nCount), static_cast<std::int64_t>(nDone));
  }
}

}  // namespace

DaemonIpcPacketProcessor::DaemonIpcPacketProcessor() : m_pRegistry(nullptr), m_pStore(nullptr) {}

DaemonIpcPacketProcessor::DaemonIpcPacketProcessor(ListenerRegistry& registry, MsgStore& store)
    : m_pRegistry(&registry), m_pStore(&store) {}

DaemonIpcPacketProcessor::DaemonIpcPacketProcessor(ListenerRegistry& registry, MsgStore& store,
                                                   const WmaNciTckSetup& testKit)
    : m_pRegistry(&registry), m_pStore(&store), m_testKit(testKit) {}

void DaemonIpcPacketProcessor::PutBack(MsgStore& store, std::unique_ptr<GenericMsg>& pMsg, const char* pszHandler) {
  int nIndex = store.InsertMsg(pMsg);
  if (nIndex >= 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, pszHandler, false, true, "reply not delivered, message put back at msgIndex=%d",
                    nIndex);
  } else {
    TraceLog_Printf(TRACE_LEVEL_ERROR, pszHandler, false, true, "reply not delivered, message lost: the store is full");
  }
}

ipc::SmsMsgRecord DaemonIpcPacketProcessor::RecordOf(const SmsMsg& msg) {
  ipc::SmsMsgRecord record;
  record.m_strAddress = SmsAddressText(msg.m_strAddress);
  record.m_bIsBinary = msg.m_bIsBinary;
  record.m_llTimestamp = msg.m_llTimestamp;
  ByteArray payload;
  msg.GetPayloadBytes(payload);
  record.m_payload = payload.Bytes();
  return record;
}

bool DaemonIpcPacketProcessor::ReadRequestField(DataInputStream& in, coding::Bytes& packet) {
  const ipc::RequestStep step = ipc::NextRequestStep(packet);
  if (step.m_field == ipc::Field::kNone) return false;
  const std::size_t nHave = packet.size();
  const std::uint64_t nCount = step.m_nEnd - nHave;
  if (step.m_field == ipc::Field::kPayload) {
    ReadPayload(in, packet, nCount);
  } else if (step.m_field == ipc::Field::kAddress) {
    in.ReadAppend(packet, nCount);
  } else {
    // A number, a flag or a count: a few bytes.
    packet.resize(step.m_nEnd);
    in.ReadFully(packet.data() + nHave, static_cast<int>(nCount));
  }
  return true;
}

MsgStore& DaemonIpcPacketProcessor::Store() { return m_pStore != nullptr ? *m_pStore : GetMsgStore(); }

bool DaemonIpcPacketProcessor::ProcessPacket(IInputStream& in, IOutputStream& out) {
  int nConnType = in.ReadByte();
  if (nConnType == -1) return false;
  if (nConnType == ipc::kConnTypeSms) {
    HandleSms(in, out);
    return true;
  }
  if (nConnType == ipc::kConnTypeTestKit) {
    HandleWmaNciTck(in, out);
    return true;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, "DaemonIpcPacketProcessor::ProcessPacket", false, true,
                  "Error connType=%d, not implemented", nConnType);
  return true;
}

void DaemonIpcPacketProcessor::HandleSms(IInputStream& in, IOutputStream& out) {
  ListenerRegistry& registry = m_pRegistry != nullptr ? *m_pRegistry : GetListenerRegistry();
  MsgStore& store = Store();

  // A message read by command 3 is out of the store while its reply is on
  // the way; when the reply cannot be delivered it goes back, so that the VM
  // reading again still gets it.
  std::unique_ptr<GenericMsg> pReadMsg;
  try {
    DataInputStream dataIn(in);
    BufferedOutputStream buffered(out);
    DataOutputStream dataOut(buffered);

    // The whole request first: one cut short gets no reply and changes nothing.
    coding::Bytes packet = {ipc::kConnTypeSms};
    while (ReadRequestField(dataIn, packet)) {
    }
    ipc::SmsRequest request;
    if (ipc::DecodeSmsRequest(packet, &request) != ipc::DecodeStatus::kOk) {
      throw std::logic_error("the request read does not decode");
    }
    switch (request.m_cCommand) {
      case ipc::kCmdOpenSmsListener: OpenSmsListener(request, dataOut, registry, store); break;
      case ipc::kCmdCloseSmsListener: CloseSmsListener(request, dataOut, registry); break;
      case ipc::kCmdReadSmsMsg: ReadSmsMsg(request, dataOut, store, pReadMsg); break;
      case ipc::kCmdFindSmsMsgByTimestamp:
        dataOut.Write(static_cast<std::int32_t>(store.FindSmsMsgByTimestamp(request.m_llTimestamp)));
        break;
      case ipc::kCmdFindSmsMsgByDstPort:
        dataOut.Write(static_cast<std::int32_t>(store.FindSmsMsgByDstPort(request.m_nPort)));
        break;
      case ipc::kCmdIsTimestampRecorded:
        dataOut.Write(static_cast<std::uint8_t>(store.IsTimestampRecorded(request.m_llTimestamp) ? 1 : 0));
        break;
      default: dataOut.Write(static_cast<std::int32_t>(ipc::kHrNotImplemented)); break;
    }
    buffered.Flush();
  } catch (...) {
    if (pReadMsg != nullptr) PutBack(store, pReadMsg, kHandleSms);
    throw;
  }
}
