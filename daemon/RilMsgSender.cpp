#include "daemon/RilMsgSender.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/SmsSegmenter.h"
#include "platform/errors.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace {

constexpr const char* kSendMsg = "RilMsgSender::SendMsg";
// The record's dwParams: the mask of the fields the RIL is to look at, with
// and without the header fields (cbHdrLength, rgbHdr).
constexpr DWORD kParamsWithHeader = 0x0D80CA26;
constexpr DWORD kParamsWithoutHeader = 0x0980CA26;
constexpr DWORD kFlagsWithHeader = 4;
constexpr int kBodyCapacity = 512;

// An HRESULT for the log's %p, which prints the low 32 bits.
void* AsPointer(HRESULT hr) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<DWORD>(hr))); }

// The radio's answer to a segment, logged under the name of the RIL's result
// callback, which is what it reports.
void LogResult(const ril::Outcome& outcome) {
  const auto hrWord = static_cast<HRESULT>(outcome.word);
  if (outcome.code == RIL_RESULT_OK) {
    // ERROR level on purpose, for a success too: ERROR lines flush the log file.
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RilMsgSender::ResultCallback", false, true,
                    "dwCode== RIL_RESULT_OK, sentResult=%p", AsPointer(hrWord));
  } else if (outcome.code == RIL_RESULT_ERROR) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RilMsgSender::ResultCallback", false, true,
                    "dwCode== RIL_RESULT_ERROR, sentResult=%p, RIL_E_NETWKTEMPFAILURE=%p", AsPointer(hrWord),
                    AsPointer(RIL_E_NETWKTEMPFAILURE));
  }
}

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
    : m_sender(calls, std::chrono::milliseconds(dwResultWaitMs)), m_dwResultWaitMs(dwResultWaitMs) {
  // The daemon's route tries every index: a refusal of one says nothing of
  // the next.
  const HRESULT hr = m_sender.Register(ril::IndexWalk::kEveryIndex, [](DWORD dwIndex, HRESULT hrRefused) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RilMsgSender::RilMsgSender", false, true,
                    "RIL_Initialize(%d) failed, hr=%p, RIL_E_OPNOTALLOWED=%p", static_cast<int>(dwIndex),
                    AsPointer(hrRefused), AsPointer(RIL_E_OPNOTALLOWED));
  });
  if (hr < 0) throw IOException(u"RIL_Initialize failed", hr);
}

HRESULT RilMsgSender::SendMsg(const std::u16string& strAddress, INT nPort, bool bBinary, INT nLength, const BYTE* pData,
                              const WCHAR* pText) {
  const SmsSegmentPlan plan = PlanSegments(nPort, bBinary, nLength, pText, false);
  if (plan.m_nSegmentCount > SMS_MAX_SEGMENTS) return kHrTooManySegments;

  RILMESSAGE msg;
  FillRecord(msg, strAddress, m_nationalNumCtrl != FALSE, plan);
  const std::uint16_t wRefNum = m_wNextRefNum++;
  int nSeqOffset = -1;
  int cbHeader = 0;
  BuildUserDataHeader(msg.rgbHdr, RIL_HDR_BYTES, nPort, 0, wRefNum, 8, plan.m_nSegmentCount, &nSeqOffset, &cbHeader);
  msg.cbHdrLength = static_cast<DWORD>(cbHeader);
  if (plan.m_nSegmentCount == 0) return m_hrSendResult;

  SmsSegmenter segmenter(pText, bBinary ? 0 : nLength, plan);
  INT nSent = 0;
  for (INT nSeg = 1; nSeg <= plan.m_nSegmentCount; ++nSeg) {
    if (nSeqOffset != -1) msg.rgbHdr[nSeqOffset] = static_cast<BYTE>(nSeg);
    const INT nUnits = FillBody(msg, plan, bBinary, pData == nullptr ? nullptr : pData + nSent, nLength - nSent,
                                segmenter);
    const HRESULT hr = SendSegment(msg, nSeg);
    if (hr < 0) {
      FlipNational(strAddress);
      return hr;
    }
    nSent += nUnits;
  }
  return m_hrSendResult;
}

INT RilMsgSender::FillBody(RILMESSAGE& msg, const SmsSegmentPlan& plan, bool bBinary, const BYTE* pData, INT nLeft,
                           SmsSegmenter& segmenter) {
  std::memset(msg.rgbMsg, 0, kBodyCapacity);
  RefStaticByteArray body(msg.rgbMsg, kBodyCapacity, 0);
  if (bBinary) {
    const INT nUnits = std::min(nLeft, plan.m_nUnitsPerSegment);
    body.Append(pData, nUnits);
    msg.cchMsgLength = static_cast<DWORD>(nUnits);
    return nUnits;
  }
  std::u16string strSegment;
  segmenter.GetSegment(strSegment);
  const auto nUnits = static_cast<INT>(strSegment.size());
  RefWString text(strSegment);
  if (plan.m_nAlphabet == SMS_ALPHABET_GSM7BIT) {
    int nSeptets = 0;
    Gsm7BitEncode(text, body, nSeptets);
    msg.cchMsgLength = static_cast<DWORD>(nSeptets);
  } else {
    Ucs2Encode(text, body);
    msg.cchMsgLength = static_cast<DWORD>(nUnits);
  }
  return nUnits;
}

HRESULT RilMsgSender::SendSegment(const RILMESSAGE& msg, INT nSeg) {
  m_hrSendResult = E_FAIL;
  const ril::Outcome outcome = m_sender.Send(msg);
  switch (outcome.kind) {
    case ril::Outcome::Kind::kRefused:
      TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true, "RIL_SendMsg() failed, hr = 0x%p",
                      AsPointer(outcome.hr));
      return outcome.hr;
    case ril::Outcome::Kind::kAnswered: LogResult(outcome); break;
    case ril::Outcome::Kind::kNoAnswer:
      TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true,
                      "RIL_SendMsg(curSeg=%d) got no result within %u ms, hr=%p", static_cast<int>(nSeg),
                      static_cast<unsigned>(m_dwResultWaitMs), AsPointer(outcome.hr));
      break;
    case ril::Outcome::Kind::kClosed: break;
  }
  m_hrSendResult = outcome.hr;
  if (outcome.hr < 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true, "RIL_SendMsg(curSeg=%d) failed, hr=%p",
                    static_cast<int>(nSeg), AsPointer(outcome.hr));
  } else {
    // ERROR level on purpose, for a success too: ERROR lines flush the log file.
    TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true, "RIL_SendMsg(curSeg=%d) succeeded, hr=%p",
                    static_cast<int>(nSeg), AsPointer(outcome.hr));
  }
  return outcome.hr;
}

void RilMsgSender::FlipNational(const std::u16string& strAddress) {
  if (!IsNationalAddress(strAddress)) return;
  m_nationalNumCtrl = m_nationalNumCtrl ? FALSE : TRUE;
  TraceLog_Printf(TRACE_LEVEL_ERROR, kSendMsg, false, true,
                  "RIL_SendMsg() failed in national region, need to be retried. m_nationalNumCtrl(%ld)",
                  static_cast<long>(m_nationalNumCtrl));
}
