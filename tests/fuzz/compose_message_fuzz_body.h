// One input through the RIL's notification callback as a received message
// record, with the properties that must hold for any record. Shared by the
// libFuzzer target and the bounded random-input test, so both check the same
// things. RunOne returns an empty string, or what went wrong.
//
// The input's layout (a byte past the end reads as 0):
//   0      header length: below 0xF8 its value mod 40; 0xF8 the whole buffer
//          (256); 0xF9 one byte more (257); above, the next four bytes,
//          little-endian
//   1      alphabet, mod 5
//   2..3   cchMsgLength, little-endian
//   4      sender address type, mod 6
//   5      sender length in units; 255: the whole buffer, no terminator
//   6      time: 0 gives the next 16 bytes as a SYSTEMTIME as they stand,
//          any other value 2009-06-01 00:00 UTC plus that many minutes
//   then   the header bytes (at most the buffer), one byte per sender digit
//          ('0' + byte mod 10), and the rest as the body (at most the buffer)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "platform/ril.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tests/fuzz/receiver_fuzz_common.h"

namespace composefuzz {

// The ports the harness gives a meaning: a test kit waits on the first (so
// its messages stay stored), the second has the push registration
// (tests/fuzz/receiver_fuzz_common.h), the third a listener whose window is
// gone. Messages for any other port are stored and removed again.
using receiverfuzz::kPushPort;
using receiverfuzz::kWaitPort;
constexpr INT kDeadListenerPort = 5002;

// Reads the input front to back; past its end every byte is 0.
class InputReader {
 public:
  InputReader(const std::uint8_t* pData, std::size_t cbData) : m_pData(pData), m_cbData(cbData) {}
  std::uint8_t Byte() { return m_nPos < m_cbData ? m_pData[m_nPos++] : 0; }
  std::uint32_t Le16() { return Byte() | (static_cast<std::uint32_t>(Byte()) << 8); }
  std::uint32_t Le32() { return Le16() | (Le16() << 16); }
  // Copies at most nMax bytes of what is left into pDest; returns how many.
  std::size_t Copy(void* pDest, std::size_t nMax) {
    const std::size_t n = std::min(nMax, m_cbData - m_nPos);
    if (n > 0) std::memcpy(pDest, m_pData + m_nPos, n);
    m_nPos += n;
    return n;
  }

 private:
  const std::uint8_t* m_pData;
  std::size_t m_cbData;
  std::size_t m_nPos = 0;
};

// The record the input describes (see the layout above).
inline std::unique_ptr<RILMESSAGE> RecordFrom(const std::uint8_t* pData, std::size_t cbData) {
  InputReader in(pData, cbData);
  auto pRecord = std::make_unique<RILMESSAGE>();
  std::memset(pRecord.get(), 0, sizeof(RILMESSAGE));
  pRecord->cbSize = sizeof(RILMESSAGE);
  pRecord->dwType = RIL_MSGTYPE_IN_DELIVER;
  const std::uint8_t cHeader = in.Byte();
  pRecord->cbHdrLength = cHeader < 0xF8 ? cHeader % 40u : cHeader == 0xF8 ? 256u : cHeader == 0xF9 ? 257u : in.Le32();
  pRecord->rmdDataCoding.dwAlphabet = in.Byte() % 5u;
  pRecord->cchMsgLength = in.Le16();
  pRecord->raOrigAddress.dwType = in.Byte() % 6u;
  const std::uint8_t cSender = in.Byte();
  const std::uint8_t cTime = in.Byte();
  if (cTime == 0) {
    in.Copy(&pRecord->stSCReceiveTime, sizeof(SYSTEMTIME));
  } else {
    pRecord->stSCReceiveTime = SYSTEMTIME{2009, 6, 1, 1, static_cast<WORD>(cTime / 60), static_cast<WORD>(cTime % 60),
                                          0,    0};
  }
  in.Copy(pRecord->rgbHdr, std::min<std::size_t>(pRecord->cbHdrLength, RIL_HDR_BYTES));
  const int nSender = cSender == 255 ? RIL_ADDRESS_UNITS : cSender;
  for (int i = 0; i < nSender; ++i) {
    pRecord->raOrigAddress.wszAddress[i] = static_cast<WCHAR>(u'0' + in.Byte() % 10);
  }
  in.Copy(pRecord->rgbMsg, RIL_MSG_BYTES);
  return pRecord;
}

// The receiving side as the daemon wires it, over objects of its own, with
// the registrations above. Requires a device root (OSTRID_DEVICE) of its own
// for its whole life.
class ComposeHarness : private receiverfuzz::ReceiverHarness {
 public:
  // Runs one input through the notification callback.
  std::string RunOne(const std::uint8_t* pData, std::size_t cbData) {
    const std::unique_ptr<RILMESSAGE> pRecord = RecordFrom(pData, cbData);
    MsgStore& store = m_store;
    WmaSmsNciData& wait = m_wait;
    HANDLE hSmsMsgEvent = m_smsMsgEvent.GetHandle();
    ResetEvent(hSmsMsgEvent);
    ArmTestKitWait();
    if (m_registry.FindListenerByPort(kDeadListenerPort) == nullptr) {
      m_registry.AddListener(std::make_unique<SmsListener>(kDeadListenerPort, DwordToHwnd(0x0BADF00Du), store));
    }
    // A full store is met once, then emptied.
    const bool bWasFull = store.GetMsg(MsgStore::kSlotCount - 1) != nullptr;
    GenericMsg* before[MsgStore::kSlotCount];
    for (int i = 0; i < MsgStore::kSlotCount; ++i) before[i] = store.GetMsg(i);

    Notify(*pRecord);

    if (WaitForSingleObject(hSmsMsgEvent, 0) != WAIT_OBJECT_0) return "OstridOnlySmsMsgEvent not set";
    for (int i = 0; i < MsgStore::kSlotCount; ++i) {
      GenericMsg* pStored = store.GetMsg(i);
      if (pRecord->cbHdrLength == 0 && pStored != before[i]) return "a message without header changed the store";
      const auto* pMsg = dynamic_cast<const SmsMsg*>(pStored);
      if (pMsg == nullptr) continue;
      if (pMsg->m_nDstPort < 0 || pMsg->m_nDstPort > 0xFFFF) return "a stored message without a 16-bit port";
      if (pMsg->m_strAddress.size() > RIL_ADDRESS_UNITS + 1) return "a sender longer than its buffer";
    }
    const INT nWoken = wait.m_nMsgIndex.load();
    if (nWoken != -1) {
      if (nWoken < 0 || nWoken >= MsgStore::kSlotCount) return "the test kit got index " + std::to_string(nWoken);
      const auto* pMsg = dynamic_cast<const SmsMsg*>(store.GetMsg(nWoken));
      if (pMsg == nullptr || pMsg->m_nDstPort != kWaitPort) return "the test kit was woken for another message";
    }
    if (bWasFull) {
      for (int i = 0; i < MsgStore::kSlotCount; ++i) store.RemoveMsg(i);
    }
    return "";
  }
};

}  // namespace composefuzz
