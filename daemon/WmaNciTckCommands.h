// The test kit's commands (connection type 8; codes and layouts in
// daemon/IpcProtocol.h), served by DaemonIpcPacketProcessor::HandleWmaNciTck:
// SendSmsMsg hands a message to the sending side (daemon/MixedSmsSendApi.h),
// WaitForSmsMsg waits through the test-kit wait state (daemon/WmaSmsNciData.h)
// for the next message stored for a port and hands it over, taking it out of
// the store.
//
// Requests are read and replies written big-endian; each reply is collected
// and sent in one piece when the command has finished. A malformed address
// (IllegalArgumentException: a malformed URL, a scheme other than "sms", a
// port other than 0 to 65535 or the "no port" 4294967295, a zero byte or
// ill-formed UTF-8 in the text; nothing is then sent or waited for), a
// request cut short or a reply that cannot be written (IOException), and a
// RIL sender that cannot register end the connection without a reply; a
// test kit that closes its connection while it waits gives the wait up within
// WmaSmsNciData::kGoneCheckMilliseconds (FF, "Caught ...(the test kit has
// gone)"), so the next one can wait; a message whose reply could not be written goes
// back into the store.
#pragma once

#include <string>

#include "daemon/MixedSmsSendApi.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/win_types.h"

// What the test-kit commands work with; the defaults are the daemon's.
struct WmaNciTckSetup {
  // The wait state; null: the process-wide one (daemon/DaemonGlobals.h).
  WmaSmsNciData* pWaitState = nullptr;
  // How long WaitForSmsMsg waits at most.
  DWORD dwWaitMilliseconds = WmaSmsNciData::kWaitMilliseconds;
  // The send routes of SendSmsMsg.
  HRESULT(*pfnSendText)
  (const std::u16string& strAddress, INT nPort, INT nLength, const WCHAR* pText) = &MixedSmsSendApi::SendTextSmsMsg;
  HRESULT(*pfnSendBinary)
  (const std::u16string& strAddress, INT nPort, INT nLength, const BYTE* pData) = &MixedSmsSendApi::SendBinarySmsMsg;
};
