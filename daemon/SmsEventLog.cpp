// The SmsEvent lines.
#include "daemon/SmsEventLog.h"

#include <atomic>

#include "core/TraceLog.h"

namespace {

constexpr const char* kFunc = "SmsEvent";

std::atomic<bool> g_bEnabled{true};

// The sender as it may stand in a line: control characters become '?'.
std::u16string Printable(const std::u16string& strSender) {
  std::u16string strOut = strSender;
  for (char16_t& c : strOut) {
    if (c < 0x20 || c == 0x7F) c = u'?';
  }
  return strOut;
}

}  // namespace

void SmsEventLog_SetEnabled(bool bEnabled) { g_bEnabled.store(bEnabled); }
bool SmsEventLog_Enabled() { return g_bEnabled.load(); }

void SmsEventLog_Received(const std::u16string& strSender, int nPort, int nPart, int nParts) {
  if (!SmsEventLog_Enabled()) return;
  const std::u16string strFrom = Printable(strSender);
  if (nParts <= 1) {
    TraceLog_PrintfW(TRACE_LEVEL_INFO, kFunc, false, true, u"received from %s to port %d, 1 part", strFrom.c_str(),
                     nPort);
  } else {
    TraceLog_PrintfW(TRACE_LEVEL_INFO, kFunc, false, true, u"received from %s to port %d, part %d of %d",
                     strFrom.c_str(), nPort, nPart, nParts);
  }
}

void SmsEventLog_Stored(const std::u16string& strSender, int nPort, int nSlot, bool bWhole, const char* pszWhy) {
  if (!SmsEventLog_Enabled()) return;
  TraceLog_PrintfW(TRACE_LEVEL_INFO, kFunc, false, true,
                   bWhole ? u"stored from %s to port %d in slot %d (%S)"
                          : u"stored from %s to port %d in slot %d, waiting for the other parts (%S)",
                   Printable(strSender).c_str(), nPort, nSlot, pszWhy);
}

void SmsEventLog_Launched(int nPort) {
  if (SmsEventLog_Enabled()) TraceLog_Printf(TRACE_LEVEL_INFO, kFunc, false, true, "VM launched for port %d", nPort);
}

void SmsEventLog_TestKitWoken(int nPort) {
  if (SmsEventLog_Enabled()) {
    TraceLog_Printf(TRACE_LEVEL_INFO, kFunc, false, true, "handed to the waiting test kit on port %d", nPort);
  }
}

void SmsEventLog_HandedToListener(int nPort) {
  if (SmsEventLog_Enabled()) {
    TraceLog_Printf(TRACE_LEVEL_INFO, kFunc, false, true, "handed to the listener of port %d", nPort);
  }
}

void SmsEventLog_Dropped(const std::u16string& strSender, int nPort, const char* pszWhy) {
  if (!SmsEventLog_Enabled()) return;
  TraceLog_PrintfW(TRACE_LEVEL_INFO, kFunc, false, true, u"dropped from %s to port %d: %S",
                   Printable(strSender).c_str(), nPort, pszWhy);
}

void SmsEventLog_Read(int nPort, int nSlot) {
  if (SmsEventLog_Enabled()) {
    TraceLog_Printf(TRACE_LEVEL_INFO, kFunc, false, true, "read by the VM from port %d (slot %d)", nPort, nSlot);
  }
}
