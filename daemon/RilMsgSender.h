// The RIL route of the sending side: one SMS, cut into segments by the daemon
// (daemon/SmsSegmenter.h), handed to the radio segment by segment through a
// RIL registration of the sender's own. Each segment's outgoing RILMESSAGE is
// filled here and goes through the platform's RIL send loop
// (platform/ril_sender.h), which waits for the radio's result before the
// next one. The daemon uses it for binary messages without an application
// port, one sender per message.
//
// Threads: SendMsg runs on the caller's thread and blocks while a segment is
// in flight; the send loop matches the RIL's results to their commands, also
// one that arrives before RIL_SendMsg has returned, and a result for another
// command changes nothing. One thread at a time uses a sender; separate
// senders are independent.
//
// The wait for a segment's result is bounded (kResultWaitMilliseconds): a
// radio that never answers fails the segment with kHrResultTimeout, and its
// late answer is ignored.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/SmsSegmenter.h"
#include "platform/ril.h"
#include "platform/ril_sender.h"
#include "platform/win_types.h"

// The RIL calls a sender makes; the defaults are the platform's. Tests put a
// radio of their own here.
using RilSendCalls = ril::Calls;

class RilMsgSender {
 public:
  // How long a segment waits for the radio's result at most.
  static constexpr DWORD kResultWaitMilliseconds = 60000;
  // The result of a segment the radio did not answer in time
  // (HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0x800705B4): not a network's verdict,
  // so it cannot be mistaken for one.
  static constexpr HRESULT kHrResultTimeout = ril::kNoAnswer;

  // Registers with the RIL on the first of the port indexes 1..15 that
  // accepts, trying every one of them whatever the refusal and logging
  // "RIL_Initialize(%d) failed, hr=%p, RIL_E_OPNOTALLOWED=%p" for each. When
  // all 15 refuse, throws IOException "RIL_Initialize failed" with the last
  // result as its code, unchanged. `dwResultWaitMs` bounds each segment's
  // wait (tests shorten it).
  explicit RilMsgSender(const RilSendCalls& calls = RilSendCalls{}, DWORD dwResultWaitMs = kResultWaitMilliseconds);
  RilMsgSender(const RilMsgSender&) = delete;
  RilMsgSender& operator=(const RilMsgSender&) = delete;
  // Ends the registration; no callback runs afterwards.
  ~RilMsgSender() = default;

  // Sends `nLength` units to `strAddress` (port -1: no port element):
  // octets of `pData` when `bBinary`, else UTF-16 units of `pText` (GSM 7-bit
  // when they all fit that alphabet, else UCS-2). The segments go one after
  // the other; the first failure stops the message (segments already sent
  // stay sent). Returns 0 when every segment was accepted; 0x82000100 for a
  // plan of more than 255 segments (nothing sent); the refusal of
  // RIL_SendMsg; the radio's error word (or E_FAIL for a result other than
  // OK and ERROR); kHrResultTimeout. For an address beginning with "0" a
  // failure flips the national address type for this sender's next message.
  // Each message takes the next concatenation reference, from 1.
  HRESULT SendMsg(const std::u16string& strAddress, INT nPort, bool bBinary, INT nLength, const BYTE* pData,
                  const WCHAR* pText);

  // The result for a plan of more than 255 segments.
  static constexpr HRESULT kHrTooManySegments = static_cast<HRESULT>(0x82000100u);

 private:
  // Fills the body of the next segment into `msg`: at most the plan's units
  // from `pData` (binary) or the segmenter's next segment (text). Returns the
  // units it took.
  INT FillBody(RILMESSAGE& msg, const SmsSegmentPlan& plan, bool bBinary, const BYTE* pData, INT nLeft,
               SmsSegmenter& segmenter);
  // Sends segment `nSeg` and logs its fate; its result.
  HRESULT SendSegment(const RILMESSAGE& msg, INT nSeg);
  // Flips the national address type for an address beginning with "0".
  void FlipNational(const std::u16string& strAddress);

  ril::Sender m_sender;
  // The result of the last segment sent, E_FAIL while one is in flight.
  HRESULT m_hrSendResult = S_OK;
  std::uint16_t m_wNextRefNum = 1;
  BOOL m_nationalNumCtrl = FALSE;
  DWORD m_dwResultWaitMs;
};
