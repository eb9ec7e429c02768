// The daemon's entry for sending an SMS, mixing three routes of the
// platform: text goes through the SMS library (platform/sms.h), cut into
// segments by the daemon (daemon/SmsSegmenter.h); binary data to a port goes
// through the WAP library (platform/wap.h), which segments by itself; binary
// data without a port goes segment by segment to the RIL (RilMsgSender).
//
// Every operation returns an HRESULT, negative on failure, and logs the
// failures of its platform calls as ERROR lines under its own name. Each call
// opens and closes its own SMS or WAP handle (or RIL sender); the only state
// shared between calls is the text reference counter, taken and incremented
// atomically, so any number of threads may send at once.
#pragma once

#include <string>

#include "daemon/RilMsgSender.h"
#include "platform/sms.h"
#include "platform/wap.h"
#include "platform/win_types.h"

// The platform calls the routes make; the defaults are the platform's. Tests
// put libraries of their own here.
struct SmsSendCalls {
  decltype(&SmsOpen) pfnSmsOpen = &SmsOpen;
  decltype(&SmsSendMessage) pfnSmsSendMessage = &SmsSendMessage;
  decltype(&SmsClose) pfnSmsClose = &SmsClose;
  decltype(&WapOpen) pfnWapOpen = &WapOpen;
  decltype(&WapSend) pfnWapSend = &WapSend;
  decltype(&WapClose) pfnWapClose = &WapClose;
  RilSendCalls ril;
};

// "Mixed" for the three platform routes it mixes behind one entry; the name
// is in its log lines ("MixedSmsSendApi::SendTextSmsMsg").
class MixedSmsSendApi {
 public:
  // A text needs more segments than a concatenated SMS can number (255):
  // nothing was sent.
  static constexpr HRESULT kHrTooManySegments = static_cast<HRESULT>(0x82000100u);

  // Sends `nLength` UTF-16 units of `pText` to `strAddress` (port -1: none)
  // through the SMS library, one SmsSendMessage per segment: GSM 7-bit when
  // every unit fits that alphabet, else UCS-2; with a port element when a
  // port is given and a concatenation element (8-bit reference from the text
  // reference counter) when several segments are needed. The address type is
  // national (2) for an address beginning with "0", else international (1).
  // Returns the last SmsSendMessage's result (or SmsOpen's); the first
  // failing segment stops the message, earlier ones stay sent.
  // kHrTooManySegments, or E_INVALIDARG for a negative length, before
  // anything is sent.
  static HRESULT SendTextSmsMsg(const std::u16string& strAddress, INT nPort, INT nLength, const WCHAR* pText);
  static HRESULT SendTextSmsMsg(const SmsSendCalls& calls, const std::u16string& strAddress, INT nPort, INT nLength,
                                const WCHAR* pText);

  // Sends `nLength` octets of `pData` (null when 0): to a port through
  // SendBinarySmsMsgUsingWap, without a port (-1) through a RilMsgSender of
  // its own. Throws the sender's IOException "RIL_Initialize failed" when it
  // cannot register.
  static HRESULT SendBinarySmsMsg(const std::u16string& strAddress, INT nPort, INT nLength, const BYTE* pData);
  static HRESULT SendBinarySmsMsg(const SmsSendCalls& calls, const std::u16string& strAddress, INT nPort, INT nLength,
                                  const BYTE* pData);

  // Sends the octets in one WapSend from the first free local WAP port
  // (FindFreeWapPort) to the port of `strAddress`. Returns the WapSend
  // result, or the failure of finding or opening the local port.
  static HRESULT SendBinarySmsMsgUsingWap(const SmsSendCalls& calls, const std::u16string& strAddress, INT nPort,
                                          INT nLength, const BYTE* pData);

  // Tries WapOpen on the local ports 0, 1, ..., 65535 in this order; the
  // first that opens is closed again and stored in *pdwLocalPort, and 0 is
  // returned. When none opens, the last WapOpen result.
  static HRESULT FindFreeWapPort(const SmsSendCalls& calls, DWORD* pdwLocalPort);
};
