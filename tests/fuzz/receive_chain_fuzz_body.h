// One input as the TPDU of an SMS-DELIVER through the whole receiving chain:
// the RIL's record conversion (ril::DecodeIncoming), the notification
// callback and the daemon's composition (DaemonReceiver over a registry,
// store and test-kit wait of its own). Whatever the chain stores must be
// what the TPDU carried: its sender, a destination port of its header and
// its body. Shared by the libFuzzer target and the bounded random test, so
// both check the same things. RunOne returns an empty string, or what went
// wrong.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/RilMsgHandler.h"
#include "platform/files.h"
#include "platform/gsm7_alphabet.h"
#include "platform/ril.h"
#include "platform/ril_record.h"
#include "platform/threads.h"
#include "platform/tpdu.h"
#include "platform/window.h"
#include "tests/fuzz/receiver_fuzz_common.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/WString.h"

namespace receivefuzz {

// The ports the chain gives a meaning (the corpus and dictionary carry their
// port elements): a test kit waits on the first, the second has the push
// registration (tests/fuzz/receiver_fuzz_common.h), the third a live
// listener. Messages for any other port are stored and removed again.
using receiverfuzz::kPushPort;
using receiverfuzz::kWaitPort;
constexpr INT kListenerPort = 5003;

// How often each way out of the composition was taken: a fuzzer run shows
// with them that its inputs reach the branches that matter.
struct BranchCounts {
  unsigned long stored = 0;    // a message kept in the store after the call
  unsigned long listener = 0;  // the listener's window was told
  unsigned long push = 0;      // the VM launch was tried
  unsigned long testKit = 0;   // the test-kit wait was woken
};

// The sender as the daemon shows it: "+" before an international number, an
// alphanumeric sender's text, otherwise the digits.
inline std::u16string ExpectedSender(const tpdu::Address& address) {
  if (address.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric) return gsm7::SeptetsToText(address.septets);
  std::u16string text(address.digits.begin(), address.digits.end());
  return address.typeOfNumber == tpdu::TypeOfNumber::kInternational ? u"+" + text : text;
}

// The destination ports of the header's 16-bit port elements (id 5, four
// octets), walked without the daemon's parser.
inline std::vector<INT> HeaderPorts(const std::vector<std::uint8_t>& header) {
  std::vector<INT> ports;
  for (std::size_t i = 0; i + 2 <= header.size();) {
    const std::size_t length = header[i + 1];
    if (i + 2 + length > header.size()) break;
    if (header[i] == 0x05 && length == 4) ports.push_back((header[i + 2] << 8) | header[i + 3]);
    i += 2 + length;
  }
  return ports;
}

// The payload as the daemon keeps it: a 7-bit body's text, a UCS-2 body's
// units, any other body's octets.
inline bool PayloadMatches(const SmsMsg& msg, const tpdu::Deliver& deliver) {
  const tpdu::DataCoding coding = tpdu::DecodeDataCoding(deliver.dataCodingScheme);
  const tpdu::UserData& data = deliver.userData;
  if (coding.compressed || coding.alphabet == tpdu::Alphabet::kEightBit) {
    if (!msg.m_bIsBinary || msg.m_binData.GetSize() != static_cast<int>(data.body.size())) return false;
    for (std::size_t i = 0; i < data.body.size(); ++i) {
      if (msg.m_binData.GetAt(static_cast<int>(i)) != data.body[i]) return false;
    }
    return true;
  }
  if (msg.m_bIsBinary) return false;
  std::u16string expected;
  if (coding.alphabet == tpdu::Alphabet::kUcs2) {
    for (std::size_t i = 0; i + 1 < data.body.size(); i += 2) {
      expected.push_back(static_cast<char16_t>((data.body[i] << 8) | data.body[i + 1]));
    }
  } else {
    // Which character a septet is belongs to the 7-bit codec (its own targets
    // check it): here the septets must be the TPDU's, from the right bit on,
    // read as the record holds them (zero after the body).
    std::vector<BYTE> body(data.body.begin(), data.body.end());
    body.resize(RIL_MSG_BYTES, 0);
    const RefStaticByteArray septets(body.data(), RIL_MSG_BYTES, RIL_MSG_BYTES);
    RefWString text(expected);
    Gsm7BitDecode(septets, static_cast<int>(data.bodyLength), text);
  }
  return msg.m_strText == expected;
}

// The chain as the daemon wires it, with the registrations above. Requires
// a device root (OSTRID_DEVICE) of its own for its whole life, and is used
// on the thread that made it (the listener's window belongs to it).
class ReceiveChainHarness : private receiverfuzz::ReceiverHarness {
 public:
  ReceiveChainHarness() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
      return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    };
    wc.lpszClassName = u"OstridReceiveFuzzWindow";
    RegisterClassW(&wc);
    m_hWnd = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    m_uMsgNotify = RegisterWindowMessageW(RilMsgHandler::kMsgNotifyName);
    // The push launch's failure is the only trace it leaves.
    platform::SetDebugOutputHook([this](const std::u16string& line) {
      if (line.find(u"LaunchProcess") != std::u16string::npos) ++m_nLaunchLines;
    });
  }
  ~ReceiveChainHarness() {
    platform::SetDebugOutputHook(nullptr);
    if (SmsListener* pListener = m_registry.FindListenerByPort(kListenerPort)) m_registry.RemoveListener(pListener);
    if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
  }
  ReceiveChainHarness(const ReceiveChainHarness&) = delete;
  ReceiveChainHarness& operator=(const ReceiveChainHarness&) = delete;

  const BranchCounts& Counts() const { return m_counts; }

  std::string RunOne(const std::uint8_t* pData, std::size_t cbData) {
    if (m_hWnd == nullptr) return "the listener's window could not be made";
    const std::vector<std::uint8_t> exact(pData, pData + cbData);
    RILMESSAGE record;
    if (std::optional<tpdu::Error> error = ril::DecodeIncoming(tpdu::ByteView(exact), &record)) {
      if (error->reason.empty()) return "a record refused without a reason";
      return "";
    }
    const tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(tpdu::ByteView(exact));
    if (!deliver) return "a record made of a TPDU the codec refuses";
    if (m_registry.FindListenerByPort(kListenerPort) == nullptr) {
      m_registry.AddListener(std::make_unique<SmsListener>(kListenerPort, m_hWnd, m_store));
    }
    ArmTestKitWait();
    const unsigned long nLaunchesBefore = m_nLaunchLines;

    Notify(record);

    m_counts.push += m_nLaunchLines != nLaunchesBefore;
    const int nNotified = TakeNotifications();
    m_counts.listener += nNotified != 0;
    std::string fault = CheckStored(*deliver, nNotified);
    if (fault.empty() && m_wait.m_nMsgIndex.load() != -1) {
      ++m_counts.testKit;
      const auto* pMsg = dynamic_cast<const SmsMsg*>(m_store.GetMsg(m_wait.m_nMsgIndex.load()));
      if (pMsg == nullptr || pMsg->m_nDstPort != kWaitPort) fault = "the test kit was woken for another message";
    }
    // Each input starts from an empty store: segments never meet here.
    for (int i = 0; i < MsgStore::kSlotCount; ++i) m_store.RemoveMsg(i);
    return fault;
  }

 private:
  // Every stored message is the TPDU's; the listener is told exactly when
  // one for its port is stored whole.
  std::string CheckStored(const tpdu::Deliver& deliver, int nNotified) {
    const std::vector<INT> ports = HeaderPorts(deliver.userData.header.value_or(tpdu::Bytes{}));
    bool bWholeForListener = false;
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      const auto* pMsg = dynamic_cast<const SmsMsg*>(m_store.GetMsg(i));
      if (pMsg == nullptr) continue;
      ++m_counts.stored;
      if (pMsg->m_strAddress != ExpectedSender(deliver.originatingAddress)) return "stored with another sender";
      if (std::find(ports.begin(), ports.end(), pMsg->m_nDstPort) == ports.end()) {
        return "stored for port " + std::to_string(pMsg->m_nDstPort) + ", which the header does not name";
      }
      if (!PayloadMatches(*pMsg, deliver)) return "stored with another payload";
      bWholeForListener |= pMsg->m_nDstPort == kListenerPort && pMsg->m_cMaxNum <= 1;
    }
    if (nNotified > 1) return "the listener was told " + std::to_string(nNotified) + " times";
    if ((nNotified == 1) != bWholeForListener) return "the listener told otherwise than of its whole message";
    return "";
  }

  // The notifications posted to the listener's window, taken from its queue.
  int TakeNotifications() {
    constexpr UINT kMarker = 0x7FFF;
    if (!PostMessageW(m_hWnd, kMarker, 0, 0)) return -1;
    int nNotified = 0;
    MSG msg{};
    while (GetMessageW(&msg, m_hWnd, 0, 0) > 0 && msg.message != kMarker) {
      nNotified += msg.message == m_uMsgNotify && msg.wParam == RilMsgHandler::kMsgNotifyBase + kListenerPort;
    }
    return nNotified;
  }

  HWND m_hWnd = nullptr;
  UINT m_uMsgNotify = 0;
  unsigned long m_nLaunchLines = 0;
  BranchCounts m_counts;
};

}  // namespace receivefuzz
