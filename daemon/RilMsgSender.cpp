#include "daemon/RilMsgSender.h"

#include <algorithm>
#include <cstring>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/SmsSegmenter.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"
#include "utils/WinHandle.h"

namespace {

constexpr const char* kSendMsg = "RilMsgSender::SendMsg";
constexpr DWORD kParamsWithHeader = 0x0D80CA26;
constexpr DWORD kParamsWithoutHeader = 0x0980CA26;
constexpr DWORD kFlagsWithHeader = 4;
constexpr int kBodyCapacity = 512;

// An HRESULT for the log's %p, which prints the low 32 bits.
void* AsPointer(HRESULT hr) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<DWORD>(hr))); }

bool IsNationalAddress(const std::u16string& strAddress) { return !strAddress.empty() && strAddress[0] == u'0'; }

// The parts of the outgoing record that stay the same for every segment.
void FillRecord(RILMESSAGE& msg, const std::u16string& strAddress, bool bNational, const SmsSegmentPlan& plan) {
  std::memset(&msg, 0, sizeof msg);
  const bool bHeader = plan.m_nHeaderLength > 0;
  msg.cbSize = sizeof(RILMESSAGE);
  msg.dwParams = bHeader ? kParamsWithHeader : kParamsWithoutHeader;
  msg.dwType = RIL_MSGTYPE_OUT_SUBMIT;
  msg.dwFlags = bHeader ? kFlagsWithHeader : 0;
  msg.raDestAddress.cbSize = sizeof(RILADDRESS);
  msg.raDestAddress.dwParams = 7;
  if (!strAddress.empty() && strAddress[0] == u'+') {
    msg.raDestAddress.dwType = RIL_ADDRTYPE_INTERNATIONAL;
  } else {
    msg.raDestAddress.dwType = bNational ? RIL_ADDRTYPE_NATIONAL : RIL_ADDRTYPE_UNKNOWN;
  }
  msg.raDestAddress.dwNumPlan = 1;
  const std::size_t nUnits = std::min<std::size_t>(strAddress.size(), RIL_ADDRESS_UNITS - 1);
  std::copy_n(strAddress.data(), nUnits, msg.raDestAddress.wszAddress);
  msg.dwProtocolID = 1;
  msg.rmdDataCoding.cbSize = sizeof(RILMSGDCS);
  msg.rmdDataCoding.dwParams = 9;
  msg.rmdDataCoding.dwType = 1;
  msg.rmdDataCoding.dwAlphabet = static_cast<DWORD>(plan.m_nAlphabet);
}

}  // namespace

RilMsgSender::RilMsgSender(const RilSendCalls& calls, DWORD dwResultWaitMs)
    : m_calls(calls), m_dwResultWaitMs(dwResultWaitMs) {
  m_hResultEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_hResultEvent == nullptr) {
    ThrowSystemError<HresultException>("RilMsgSender::RilMsgSender", GetLastError(), "CreateEvent() failed, ");
  }
  HRESULT hr = E_FAIL;
  for (DWORD dwIndex = 1; dwIndex <= 15; ++dwIndex) {
    hr = m_calls.pfnInitialize(dwIndex, &RilMsgSender::ResultCallback, nullptr, 0,
                               reinterpret_cast<std::uintptr_t>(this), &m_hRil);
    if (hr >= 0) return;
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RilMsgSender::RilMsgSender", false, true,
                    "RIL_Initialize(%d) failed, hr=%p, RIL_E_OPNOTALLOWED=%p", static_cast<int>(dwIndex), AsPointer(hr),
                    AsPointer(RIL_E_OPNOTALLOWED));
  }
  m_hRil = nullptr;
  WinHandle(m_hResultEvent).Close();
  throw IOException(u"RIL_Initialize failed", hr);
}

RilMsgSender::~RilMsgSender() {
  if (m_hRil != nullptr) {
    m_calls.pfnDeinitialize(m_hRil);
    m_hRil = nullptr;
  }
  WinHandle(m_hResultEvent).Close();
}

HRESULT RilMsgSender::SendMsg(const std::u16string& strAddress, INT nPort, bool bBinary, INT nLength, const BYTE* pData,
                              const WCHAR* pText) {
  const SmsSegmentPlan plan = PlanSegments(nPort, bBinary, nLength, pText, false);
  if (plan.m_nSegmentCount > SMS_MAX_SEGMENTS) return kHrTooManySegments;

  // The tag, then the record, as RIL_SendMsg takes them.
  struct {
    DWORD dwTag;
    RILMESSAGE msg;
  } block;
  static_assert(sizeof block == RIL_SENDMSG_BLOCK_SIZE);
  block.dwTag = RIL_SENDMSG_BLOCK_TAG;
  RILMESSAGE& msg = block.msg;
  FillRecord(msg, strAddress, m_nationalNumCtrl != FALSE, plan);
  const std::uint16_t wRefNum = m_wNextRefNum++;
  int nSeqOffset = -1;
  int cbHeader = 0;
  BuildUserDataHeader(msg.rgbHdr, RIL_HDR_BYTES, nPort, 0, wRefNum, 8, plan.m_nSegmentCount, &nSeqOffset, &cbHeader);
  msg.cbHdrLength = static_cast<DWORD>(cbHeader);
  if (plan.m_nSegmentCount == 0) {
    platform::MutexLock lock(&m_lock);
    return m_hrSendResult;
  }

  auto flipNational = [&] {
    if (!IsNationalAddress(strAddress)) return;
    m_nationalNumCtrl = m_nationalNumCtrl ? FALSE : TRUE;
    TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true,
                    "RIL_SendMsg() failed in national region, need to be retried. m_nationalNumCtrl(%ld)",
                    static_cast<long>(m_nationalNumCtrl));
  };

  SmsSegmenter segmenter(pText, bBinary ? 0 : nLength, plan);
  std::u16string strSegment;
  INT nSent = 0;
  for (INT nSeg = 1; nSeg <= plan.m_nSegmentCount; ++nSeg) {
    if (nSeqOffset != -1) msg.rgbHdr[nSeqOffset] = static_cast<BYTE>(nSeg);

    std::memset(msg.rgbMsg, 0, kBodyCapacity);
    RefStaticByteArray body(msg.rgbMsg, kBodyCapacity, 0);
    INT nUnits = 0;
    if (bBinary) {
      nUnits = std::min(nLength - nSent, plan.m_nUnitsPerSegment);
      body.Append(pData + nSent, nUnits);
      msg.cchMsgLength = static_cast<DWORD>(nUnits);
    } else {
      segmenter.GetSegment(strSegment);
      nUnits = static_cast<INT>(strSegment.size());
      RefWString text(strSegment);
      if (plan.m_nAlphabet == SMS_ALPHABET_GSM7BIT) {
        int nSeptets = 0;
        Gsm7BitEncode(text, body, nSeptets);
        msg.cchMsgLength = static_cast<DWORD>(nSeptets);
      } else {
        Ucs2Encode(text, body);
        msg.cchMsgLength = static_cast<DWORD>(nUnits);
      }
    }

    ResetEvent(m_hResultEvent);
    HRESULT hrSend = S_OK;
    {
      platform::MutexLock lock(&m_lock);
      m_hrSendResult = E_FAIL;
      hrSend = m_calls.pfnSendMsg(m_hRil, &block, RIL_SENDMSG_BLOCK_SIZE);
      m_hrCmdId = hrSend;
    }
    if (hrSend < 0) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true, "RIL_SendMsg() failed, hr = 0x%p", AsPointer(hrSend));
      flipNational();
      return hrSend;
    }

    const DWORD dwWait = WaitForSingleObject(m_hResultEvent, m_dwResultWaitMs);
    HRESULT hr = S_OK;
    {
      platform::MutexLock lock(&m_lock);
      if (dwWait != WAIT_OBJECT_0 && WaitForSingleObject(m_hResultEvent, 0) != WAIT_OBJECT_0) {
        // No answer: a late one for this command must not end a later wait.
        m_hrCmdId = -1;
        m_hrSendResult = kHrResultTimeout;
        TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true,
                        "RIL_SendMsg(curSeg=%d) got no result within %u ms, hr=%p", static_cast<int>(nSeg),
                        static_cast<unsigned>(m_dwResultWaitMs), AsPointer(kHrResultTimeout));
      }
      hr = m_hrSendResult;
    }
    if (hr < 0) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true, "RIL_SendMsg(curSeg=%d) failed, hr=%p",
                      static_cast<int>(nSeg), AsPointer(hr));
      flipNational();
      return hr;
    }
    // ERROR level on purpose, for a success too: ERROR lines flush the log file.
    TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true, "RIL_SendMsg(curSeg=%d) succeeded, hr=%p",
                    static_cast<int>(nSeg), AsPointer(hr));
    nSent += nUnits;
  }
  platform::MutexLock lock(&m_lock);
  return m_hrSendResult;
}

void RilMsgSender::ResultCallback(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData,
                                  std::uintptr_t dwParam) {
  auto* pSender = reinterpret_cast<RilMsgSender*>(dwParam);
  if (pSender != nullptr) pSender->OnResult(dwCode, hrCmdID, lpData, cbData);
}

void RilMsgSender::OnResult(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData) {
  platform::MutexLock lock(&m_lock);
  if (hrCmdID != m_hrCmdId || m_hrCmdId < 0) return;
  // Without a data word a result logs 0, and an error stays E_FAIL.
  const bool bHasWord = lpData != nullptr && cbData >= sizeof(DWORD);
  DWORD dwWord = 0;
  if (bHasWord) std::memcpy(&dwWord, lpData, sizeof dwWord);
  if (dwCode == RIL_RESULT_OK) {
    // ERROR level on purpose, for a success too: ERROR lines flush the log file.
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RilMsgSender::ResultCallback", false, true,
                    "dwCode== RIL_RESULT_OK, sentResult=%p", AsPointer(static_cast<HRESULT>(dwWord)));
    m_hrSendResult = S_OK;
  } else if (dwCode == RIL_RESULT_ERROR) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RilMsgSender::ResultCallback", false, true,
                    "dwCode== RIL_RESULT_ERROR, sentResult=%p, RIL_E_NETWKTEMPFAILURE=%p",
                    AsPointer(static_cast<HRESULT>(dwWord)), AsPointer(RIL_E_NETWKTEMPFAILURE));
    const auto hrWord = static_cast<HRESULT>(dwWord);
    m_hrSendResult = bHasWord && hrWord < 0 ? hrWord : E_FAIL;
  }
  SetEvent(m_hResultEvent);
}
