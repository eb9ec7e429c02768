// What the receiving side's fuzz bodies share (compose_message_fuzz_body.h,
// receive_chain_fuzz_body.h): the daemon's receiving side over objects of
// its own with the settings the bodies give a meaning, and the libFuzzer
// entry points of their targets, which run a harness on a private device
// root.
//
// Contract: a ReceiverHarness requires a device root (OSTRID_DEVICE) of its
// own for its whole life; it writes RunWmaTck 1 (messages for ports without
// a listener are stored for the test kit) and an "sms" push registration on
// kPushPort whose filter takes senders beginning with +44 (the VM cannot be
// started there).
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/DaemonReceiver.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/OstridOnlySmsMsgEvent.h"
#include "daemon/RegUtil.h"
#include "daemon/RilMsgHandler.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/registry.h"
#include "platform/ril.h"

namespace receiverfuzz {

// A test kit waits on the first port; the second has the push registration.
constexpr INT kWaitPort = 5000;
constexpr INT kPushPort = 5001;

// The receiving side as the daemon wires it, over a listener registry, a
// store and a test-kit wait of its own (see the contract).
class ReceiverHarness {
 protected:
  ReceiverHarness() {
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kOstridSettingsPath, 0, nullptr, 0, 0, nullptr, &hKey, nullptr) ==
        ERROR_SUCCESS) {
      const BYTE kOne[4] = {1, 0, 0, 0};
      RegSetValueExW(hKey, u"RunWmaTck", 0, REG_DWORD, kOne, sizeof kOne);
      RegCloseKey(hKey);
    }
    RegUtil::SetString(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", u"5001",
                       u"+44*\tSuite\tVendor\tMyClass", true);
  }

  // Arms the test kit's wait on kWaitPort with no message handed to it yet.
  void ArmTestKitWait() {
    ResetEvent(m_wait.m_hEvent);
    m_wait.m_nMsgIndex.store(-1);
    m_wait.m_nWaitPort.store(kWaitPort);
  }

  // Hands `record` to the RIL's notification callback as a received message.
  void Notify(const RILMESSAGE& record) {
    RilMsgHandler::NotifyCallback(RIL_NOTIFY_MESSAGE, &record, sizeof(RILMESSAGE),
                                  reinterpret_cast<std::uintptr_t>(&m_receiver.Handler()));
  }

  ListenerRegistry m_registry;
  MsgStore m_store;
  OstridOnlySmsMsgEvent m_smsMsgEvent;
  WmaSmsNciData m_wait;
  DaemonReceiver m_receiver{m_registry, m_store, m_wait, m_smsMsgEvent};
};

// ---- the libFuzzer entry points -------------------------------------------

// The state of a target's run: its harness and its device root.
template <class Harness>
struct Target {
  static inline std::unique_ptr<Harness> pHarness;
  static inline void (*report)(const Harness&) = nullptr;
  static inline char szRoot[] = "/tmp/ostrid-fuzz-XXXXXX";

  static void AtExit() {
    if (pHarness && report != nullptr) report(*pHarness);
    pHarness.reset();
    std::error_code ec;
    std::filesystem::remove_all(szRoot, ec);
  }
};

// For LLVMFuzzerInitialize: makes a private device root for the run, then
// the harness on it. At exit `report` (when given) sees the harness, which
// is then destroyed, and the root is removed.
template <class Harness>
void StartTarget(void (*report)(const Harness&) = nullptr) {
  using T = Target<Harness>;
  T::report = report;
  if (mkdtemp(T::szRoot) != nullptr) {
    setenv("OSTRID_DEVICE", T::szRoot, 1);
    std::atexit(T::AtExit);
  }
  T::pHarness = std::make_unique<Harness>();
}

// For LLVMFuzzerTestOneInput: one input through the harness's RunOne; what
// went wrong is printed as "<label>: <fault>" before the run aborts.
template <class Harness>
int RunTarget(const char* label, const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = Target<Harness>::pHarness->RunOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "%s: %s\n", label, strFault.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace receiverfuzz
