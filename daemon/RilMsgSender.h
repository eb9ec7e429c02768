// The RIL route of the sending side: one SMS, cut into segments by the daemon
// (daemon/SmsSegmenter.h), handed to the radio segment by segment through a
// RIL registration of the sender's own. Each segment's outgoing RILMESSAGE is
// filled here, sent with RIL_SendMsg, and the sender waits for the radio's
// result before the next one. The daemon uses it for binary messages without
// an application port, one sender per message.
//
// Threads: SendMsg runs on the caller's thread and blocks while a segment is
// in flight; ResultCallback runs on a thread of the RIL. The sender's lock is
// held from just before RIL_SendMsg until the command id is stored, and the
// callback compares ids under the same lock, so a result that arrives before
// RIL_SendMsg has returned is still matched. One thread at a time uses a
// sender; separate senders are independent.
//
// The wait for a segment's result is bounded (kResultWaitMilliseconds): a
// radio that never answers fails the segment with kHrResultTimeout, and its
// late answer is ignored.
#pragma once

#include <cstdint>
#include <string>

#include "platform/annotated_mutex.h"
#include "platform/ril.h"
#include "platform/win_types.h"

// The RIL calls a sender makes; the defaults are the platform's. Tests put a
// radio of their own here.
struct RilSendCalls {
  decltype(&RIL_Initialize) pfnInitialize = &RIL_Initialize;
  decltype(&RIL_SendMsg) pfnSendMsg = &RIL_SendMsg;
  decltype(&RIL_Deinitialize) pfnDeinitialize = &RIL_Deinitialize;
};

class RilMsgSender {
 public:
  // How long a segment waits for the radio's result at most.
  static constexpr DWORD kResultWaitMilliseconds = 60000;
  // The result of a segment the radio did not answer in time
  // (HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0x800705B4): not a network's verdict,
  // so it cannot be mistaken for one.
  static constexpr HRESULT kHrResultTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

  // Registers with the RIL on the first of the port indexes 1..15 that
  // accepts, logging "RIL_Initialize(%d) failed, hr=%p, RIL_E_OPNOTALLOWED=%p"
  // for each refusal. When all 15 refuse, throws IOException "RIL_Initialize
  // failed" with the last result as its code, unchanged. `dwResultWaitMs`
  // bounds each segment's wait (tests shorten it). Throws HresultException
  // when the result event cannot be made.
  explicit RilMsgSender(const RilSendCalls& calls = RilSendCalls{}, DWORD dwResultWaitMs = kResultWaitMilliseconds);
  RilMsgSender(const RilMsgSender&) = delete;
  RilMsgSender& operator=(const RilMsgSender&) = delete;
  // Ends the registration (no callback runs afterwards), then closes the
  // event.
  ~RilMsgSender();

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

  // The RIL's result callback; dwParam is the sender. A call for another
  // command than the one in flight changes nothing.
  static void ResultCallback(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData, std::uintptr_t dwParam);

  // The result for a plan of more than 255 segments.
  static constexpr HRESULT kHrTooManySegments = static_cast<HRESULT>(0x82000100u);

 private:
  void OnResult(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData);

  HRIL m_hRil = nullptr;
  HANDLE m_hResultEvent = nullptr;
  HRESULT m_hrSendResult OSTRID_GUARDED_BY(m_lock) = S_OK;
  HRESULT m_hrCmdId OSTRID_GUARDED_BY(m_lock) = -1;
  std::uint16_t m_wNextRefNum = 1;
  BOOL m_nationalNumCtrl = FALSE;

  platform::Mutex m_lock;
  RilSendCalls m_calls;
  DWORD m_dwResultWaitMs;
};
