// The SMS and WAP libraries (see sms.h, wap.h). Until they are built on the
// radio, nothing can be sent.
#include "platform/sms.h"
#include "platform/wap.h"

HRESULT SmsOpen(LPCWSTR, DWORD, SMS_HANDLE*, HANDLE*) { return E_NOTIMPL; }
HRESULT SmsSendMessage(SMS_HANDLE, const SMS_ADDRESS*, const SMS_ADDRESS*, const SYSTEMTIME*, const BYTE*, DWORD,
                       const BYTE*, DWORD, SMS_DATA_ENCODING, DWORD, SMS_MESSAGE_ID*) {
  return E_NOTIMPL;
}
HRESULT SmsClose(SMS_HANDLE) { return E_INVALIDARG; }

HRESULT WapOpen(WAP_LAYER, DWORD, WAP_HANDLE*, HANDLE*) { return E_NOTIMPL; }
HRESULT WapSend(WAP_HANDLE, const WDP_UNITDATA*) { return E_NOTIMPL; }
HRESULT WapClose(WAP_HANDLE) { return E_INVALIDARG; }
