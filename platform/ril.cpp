// The Radio Interface Layer (see ril.h). Until the radio backend is built,
// no radio is reachable: every registration and send fails as it does while
// the radio is not running.
#include "platform/ril.h"

HRESULT RIL_Initialize(DWORD dwIndex, RILRESULTCALLBACK /*pfnResult*/, RILNOTIFYCALLBACK /*pfnNotify*/,
                       DWORD /*dwNotificationClasses*/, std::uintptr_t /*dwParam*/, HRIL* lphRil) {
  if (dwIndex < 1 || dwIndex > 15 || lphRil == nullptr) return E_INVALIDARG;
  return RIL_E_RADIONOTAVAILABLE;
}

HRESULT RIL_SendMsg(HRIL hRil, const void* lpBlock, DWORD cbBlock) {
  if (hRil == nullptr || lpBlock == nullptr || cbBlock != RIL_SENDMSG_BLOCK_SIZE) return E_INVALIDARG;
  return RIL_E_RADIONOTAVAILABLE;
}

HRESULT RIL_Deinitialize(HRIL /*hRil*/) { return E_INVALIDARG; }
