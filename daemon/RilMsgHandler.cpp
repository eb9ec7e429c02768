// The receiving side of the RIL connection.
#include "daemon/RilMsgHandler.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/OstridOnlySmsMsgEvent.h"
#include "daemon/PushRegistry.h"
#include "daemon/RegUtil.h"
#include "daemon/UserDataHeader.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/errors.h"
#include "platform/systime.h"
#include "platform/window.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace {

constexpr const char* kInitFunc = "RilMsgHandler::Init";
constexpr const char* kNotifyFunc = "RilMsgHandler::NotifyCallback";
constexpr const char* kResultFunc = "RilMsgHandler::ResultCallback";
constexpr const char* kComposeFunc = "RilMsgHandler::ComposeMessage";

// FILETIME ticks of 1970-01-01 00:00 UTC, and ticks per millisecond.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr std::uint64_t kTicksPerMillisecond = 10000;

// A 32-bit value for a %p of the log.
const void* AsPointer(std::uint32_t value) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value)); }
const void* AsPointer(HRESULT hr) { return AsPointer(static_cast<std::uint32_t>(hr)); }

// The bytes of rgbMsg that a body of cchMsgLength takes at most: a septet
// count is held to the buffer's bytes (more than any packed body of that many
// septets needs), a UCS-2 count to two bytes a character, an octet count to
// one byte each.
std::uint64_t BodyBytes(const RILMESSAGE& record) {
  const std::uint64_t nLength = record.cchMsgLength;
  return record.rmdDataCoding.dwAlphabet == RIL_DCSALPHABET_UCS2 ? 2 * nLength : nLength;
}

// The service centre time in milliseconds since 1970-01-01 00:00; earlier
// times give 0. No time zone is applied.
LONGLONG TimestampOf(const SYSTEMTIME& stTime) {
  FILETIME ftTime{};
  if (!SystemTimeToFileTime(&stTime, &ftTime)) {
    throw IOException(u"SystemTimeToFileTime() failed", SystemErrorCode(GetLastError()));
  }
  const std::uint64_t nTicks = (static_cast<std::uint64_t>(ftTime.dwHighDateTime) << 32) | ftTime.dwLowDateTime;
  if (nTicks < kUnixEpochTicks) return 0;
  return static_cast<LONGLONG>((nTicks - kUnixEpochTicks) / kTicksPerMillisecond);
}

// The sender: the address up to its terminator or the end of its buffer,
// with "+" in front of an international number that lacks it.
std::u16string SenderOf(const RILADDRESS& raAddress) {
  std::size_t nLength = 0;
  while (nLength < RIL_ADDRESS_UNITS && raAddress.wszAddress[nLength] != 0) ++nLength;
  std::u16string strAddress(raAddress.wszAddress, nLength);
  if (raAddress.dwType == RIL_ADDRTYPE_INTERNATIONAL && !strAddress.starts_with(u'+')) strAddress.insert(0, 1, u'+');
  return strAddress;
}

// Decodes the body into the message. Requires BodyBytes within rgbMsg.
void DecodeBody(const RILMESSAGE& record, SmsMsg& msg) {
  // A read-only view: the cast only fits the array's constructor.
  BYTE* pBody = const_cast<BYTE*>(record.rgbMsg);
  const int nLength = static_cast<int>(record.cchMsgLength);
  RefWString text(msg.m_strText);
  switch (record.rmdDataCoding.dwAlphabet) {
    case RIL_DCSALPHABET_DEFAULT: {
      const RefStaticByteArray septets(pBody, RIL_MSG_BYTES, RIL_MSG_BYTES);
      Gsm7BitDecode(septets, nLength, text);
      msg.m_bIsBinary = false;
      break;
    }
    case RIL_DCSALPHABET_UCS2: {
      const RefStaticByteArray units(pBody, RIL_MSG_BYTES, 2 * nLength);
      Ucs2Decode(units, text);
      msg.m_bIsBinary = false;
      break;
    }
    default:
      msg.m_binData = ByteArray(pBody, nLength);
      msg.m_bIsBinary = true;
      break;
  }
}

// Posts the notification of a stored message to the listener's VM window.
// False, with an ERROR line, when that fails.
bool NotifyListener(const SmsListener& listener, INT nPort) {
  UINT uMsgNotify = RegisterWindowMessageW(RilMsgHandler::kMsgNotifyName);
  if (uMsgNotify != 0 &&
      PostMessageW(listener.m_hVmWnd, uMsgNotify, RilMsgHandler::kMsgNotifyBase + (nPort & 0xFFFF), 0)) {
    return true;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true, "PostMessage to VM(hwnd=%p) failed, error=%d",
                  static_cast<void*>(listener.m_hVmWnd), static_cast<int>(GetLastError()));
  return false;
}

// Runs action and logs, under pszFuncName, whatever it throws: nothing
// leaves for the RIL's thread.
template <class F>
void Contained(const char* pszFuncName, F action) {
  try {
    action();
  } catch (const HresultException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, pszFuncName, false, true, u"caught %d(%s)", e.m_hr, e.getMessage().c_str());
  } catch (const CppException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, pszFuncName, false, true, u"caught CppException(%s)", e.getMessage().c_str());
  } catch (const std::exception& e) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, pszFuncName, false, true, "caught %s(%s)", typeid(e).name(), e.what());
  } catch (...) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, pszFuncName, false, true, "caught unknown exception");
  }
}

}  // namespace

// ---- RilReceiveHandle ---------------------------------------------------------

RilReceiveHandle::~RilReceiveHandle() { Close(); }

void RilReceiveHandle::Close() {
  RIL_Deinitialize(m_hRil);
  m_hRil = nullptr;
}

// ---- Registration and callbacks ------------------------------------------------

bool RilMsgHandler::Init(HRIL* phRil, const RilInitPause& pause) {
  HRESULT hr = E_FAIL;
  for (int nAttempt = 1; nAttempt <= kInitAttempts; ++nAttempt) {
    if (!pause(kInitPauseMilliseconds)) return false;
    hr = RIL_Initialize(kPortIndex, ResultCallback, NotifyCallback, RIL_NCLASS_MESSAGE,
                        reinterpret_cast<std::uintptr_t>(phRil), phRil);
    if (hr >= 0) return true;
    TraceLog_Printf(TRACE_LEVEL_ERROR, kInitFunc, false, true,
                    "RIL_Initialize(%d) failed, hr=%p, RIL_E_OPNOTALLOWED=%p", nAttempt, AsPointer(hr),
                    AsPointer(RIL_E_OPNOTALLOWED));
  }
  throw IOException(u"RIL_Initialize failed", hr);
}

void RilMsgHandler::NotifyCallback(DWORD dwCode, const void* lpData, DWORD cbData, std::uintptr_t /*dwParam*/) {
  if (dwCode != RIL_NOTIFY_MESSAGE) return;
  Contained(kNotifyFunc, [&] {
    if (lpData == nullptr || cbData < sizeof(RILMESSAGE)) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kNotifyFunc, false, true,
                      "RIL_NOTIFY_MESSAGE with cbData=%u, less than a RILMESSAGE (%u bytes), ignored", cbData,
                      static_cast<unsigned>(sizeof(RILMESSAGE)));
      return;
    }
    // A copy of our own: the RIL's buffer need not be aligned for the record.
    RILMESSAGE record;
    std::memcpy(&record, lpData, sizeof record);
    ComposeMessage(record);
  });
  Contained(kNotifyFunc, [] { GetOstridOnlySmsMsgEvent().SetEvent(); });
}

void RilMsgHandler::ResultCallback(DWORD dwCode, HRESULT /*hrCmdID*/, const void* lpData, DWORD cbData,
                                   std::uintptr_t /*dwParam*/) {
  if (dwCode != RIL_RESULT_OK && dwCode != RIL_RESULT_ERROR) return;
  std::optional<std::uint32_t> dwWord;
  if (lpData != nullptr && cbData >= sizeof(std::uint32_t)) {
    std::uint32_t dwFirst = 0;
    std::memcpy(&dwFirst, lpData, sizeof dwFirst);
    dwWord = dwFirst;
  }
  if (dwCode == RIL_RESULT_OK) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "dwCode = RIL_RESULT_OK");
    if (dwWord) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = 0x%p", AsPointer(*dwWord));
    } else {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = (no data)");
    }
    return;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "dwCode = RIL_RESULT_ERROR");
  if (dwWord) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = 0x%p, RIL_E_NETWKOUTOFORDER=0x%p",
                    AsPointer(*dwWord), AsPointer(RIL_E_NETWKOUTOFORDER));
  } else {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = (no data), RIL_E_NETWKOUTOFORDER=0x%p",
                    AsPointer(RIL_E_NETWKOUTOFORDER));
  }
}

// ---- Composition ------------------------------------------------------------------

void RilMsgHandler::ComposeMessage(const RILMESSAGE& record) {
  // Without a header the message is an ordinary one, not for an application.
  if (record.cbHdrLength == 0) return;
  if (record.cbHdrLength > RIL_HDR_BYTES) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                    "ERROR: cbHdrLength=%u does not fit the %d bytes of rgbHdr, message dropped", record.cbHdrLength,
                    RIL_HDR_BYTES);
    return;
  }
  if (BodyBytes(record) > RIL_MSG_BYTES) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                    "ERROR: cchMsgLength=%u of alphabet %u does not fit the %d bytes of rgbMsg, message dropped",
                    record.cchMsgLength, record.rmdDataCoding.dwAlphabet, RIL_MSG_BYTES);
    return;
  }
  UdhInfo udh;
  if (ParseUdh(record.rgbHdr, static_cast<int>(record.cbHdrLength), &udh) < 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true, "ERROR: Parse UDH failed");
    return;
  }

  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = udh.m_nDstPort;
  pMsg->m_nSrcPort = udh.m_nSrcPort;
  pMsg->m_wRefNum = udh.m_wRefNum;
  pMsg->m_cRefNumBits = udh.m_cRefNumBits;
  pMsg->m_cMaxNum = udh.m_cMaxNum;
  pMsg->m_cSeqNum = udh.m_cSeqNum;
  pMsg->m_llTimestamp = TimestampOf(record.stSCReceiveTime);
  pMsg->m_strAddress = SenderOf(record.raOrigAddress);
  if (pMsg->m_nDstPort == -1) return;

  // What the message is known by once the store has taken it.
  const INT nPort = pMsg->m_nDstPort;
  const LONGLONG llTimestamp = pMsg->m_llTimestamp;
  const std::u16string strAddress = pMsg->m_strAddress;

  ListenerRegistry& registry = GetListenerRegistry();
  MsgStore& store = GetMsgStore();
  bool bLiveListener = false;
  {
    ListenerRegistry::Guard guard(registry);
    SmsListener* pListener = registry.FindListenerByPort(nPort);
    if (pListener != nullptr) {
      bLiveListener = pListener->IsOpenerAlive();
      // Its VM is gone: so are the messages stored for it.
      if (!bLiveListener) registry.RemoveListener(pListener);
    }
  }
  if (!bLiveListener) {
    std::u16string strFilter;
    std::u16string strSuiteName;
    std::u16string strVendorName;
    std::u16string strMIDletClass;
    if (GetPushRegistryEntry(u"sms", FormatString(u"%d", nPort), strFilter, strSuiteName, strVendorName,
                             strMIDletClass) < 0) {
      if (GetSettingDword(u"RunWmaTck") == 0) return;
    } else if (!MatchSenderFilter(strFilter, strAddress)) {
      store.RecordTimestamp(llTimestamp);
      return;
    }
  }

  DecodeBody(record, *pMsg);
  bool bComplete = false;
  const int nIndex = store.AddMsg(pMsg, bComplete);
  if (nIndex < 0) {
    // Nobody can be told of a message that is not stored, and it was not
    // handled: its time stamp is not recorded either.
    TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                    "ERROR: AddMsg(nDstPort=%d) failed, the message store is full, message dropped", nPort);
    return;
  }
  if (!bComplete) {
    store.RecordTimestamp(llTimestamp);
    return;
  }

  const bool bLaunched = LaunchPushedMIDlet(nPort, strAddress);
  const bool bWoken = GetWmaSmsNciData().Signal(nPort, nIndex);
  bool bNotified = false;
  if (bLiveListener) {
    ListenerRegistry::Guard guard(registry);
    SmsListener* pListener = registry.FindListenerByPort(nPort);
    if (pListener != nullptr && pListener->IsOpenerAlive()) {
      bNotified = NotifyListener(*pListener, nPort);
    } else if (pListener != nullptr) {
      registry.RemoveListener(pListener);
    }
  }
  if (bLaunched || bWoken || bNotified) {
    store.RecordTimestamp(llTimestamp);
  } else {
    store.RemoveMsg(nIndex);
  }
}
