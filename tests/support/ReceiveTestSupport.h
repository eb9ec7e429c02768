// For the tests of the receiving side: hand-built message records, and fakes
// of the services a RIL message handler is built with that write each call
// into one journal, so a test sees what was asked for and in which order.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon/MsgStore.h"
#include "daemon/ReceiveServices.h"
#include "daemon/RilMsgHandler.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/ril.h"
#include "tests/support/TestSupport.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Synchronizers.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace testsupport {

// "05 04 13 88" -> its bytes; spaces are passed over.
inline std::vector<BYTE> HexBytes(const std::string& hex) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

inline SYSTEMTIME Time(WORD wYear, WORD wMonth, WORD wDay, WORD wHour = 0, WORD wMinute = 0, WORD wSecond = 0,
                       WORD wMilliseconds = 0) {
  return SYSTEMTIME{wYear, wMonth, 0, wDay, wHour, wMinute, wSecond, wMilliseconds};
}

// 2009-06-01 00:00 UTC in milliseconds since 1970, the default record's time.
inline constexpr LONGLONG kJune2009 = 1243814400000LL;
// The header of a message to port 5000 from port 50000.
inline constexpr const char* kPortHeader = "05 04 13 88 C3 50";

// A received message record: by default "Hi" in the GSM alphabet from the
// international number 4471234567 at 2009-06-01 00:00 UTC, without header.
struct Record {
  Record() {
    std::memset(&m, 0, sizeof m);
    m.cbSize = sizeof m;
    m.dwType = RIL_MSGTYPE_IN_DELIVER;
    From(u"4471234567", RIL_ADDRTYPE_INTERNATIONAL);
    m.stSCReceiveTime = Time(2009, 6, 1);
    Text(u"Hi");
  }
  Record& Header(const std::string& hex) {
    std::vector<BYTE> bytes = HexBytes(hex);
    if (!bytes.empty()) std::memcpy(m.rgbHdr, bytes.data(), bytes.size());
    m.cbHdrLength = static_cast<DWORD>(bytes.size());
    return *this;
  }
  Record& From(const std::u16string& strAddress, DWORD dwType) {
    std::memset(m.raOrigAddress.wszAddress, 0, sizeof m.raOrigAddress.wszAddress);
    std::memcpy(m.raOrigAddress.wszAddress, strAddress.data(), 2 * strAddress.size());
    m.raOrigAddress.dwType = dwType;
    return *this;
  }
  Record& At(const SYSTEMTIME& stTime) {
    m.stSCReceiveTime = stTime;
    return *this;
  }
  // GSM 7-bit, packed from bit 0.
  Record& Text(std::u16string strText) {
    RefWString view(strText);
    ByteArray packed;
    int nSeptets = 0;
    Gsm7BitEncode(view, packed, nSeptets);
    return Body(RIL_DCSALPHABET_DEFAULT, packed.Bytes(), static_cast<DWORD>(nSeptets));
  }
  Record& Ucs2(std::u16string strText) {
    RefWString view(strText);
    ByteArray bytes;
    Ucs2Encode(view, bytes);
    return Body(RIL_DCSALPHABET_UCS2, bytes.Bytes(), static_cast<DWORD>(strText.size()));
  }
  Record& Octets(DWORD dwAlphabet, const std::string& hex) {
    std::vector<BYTE> bytes = HexBytes(hex);
    return Body(dwAlphabet, bytes, static_cast<DWORD>(bytes.size()));
  }
  Record& Body(DWORD dwAlphabet, const std::vector<BYTE>& bytes, DWORD cchLength) {
    std::memset(m.rgbMsg, 0, sizeof m.rgbMsg);
    if (!bytes.empty()) std::memcpy(m.rgbMsg, bytes.data(), bytes.size());
    m.rmdDataCoding.dwAlphabet = dwAlphabet;
    m.cchMsgLength = cchLength;
    return *this;
  }
  RILMESSAGE m;
};

// What the fakes were asked, one line a call: "probe 5000", "notify 5000",
// "filter 5000", "launch 5000 +4471234567", "RunWmaTck".
using ReceiveJournal = std::vector<std::string>;

class FakeReceiveListeners final : public IReceiveListeners {
 public:
  explicit FakeReceiveListeners(ReceiveJournal& journal) : m_journal(journal) {}
  PortListener Probe(INT nPort) override {
    m_journal.push_back("probe " + std::to_string(nPort));
    return m_listener;
  }
  bool Notify(INT nPort) override {
    m_journal.push_back("notify " + std::to_string(nPort));
    return m_bNotifies;
  }

  PortListener m_listener = PortListener::kNone;  // what Probe finds
  bool m_bNotifies = true;                        // what Notify gives

 private:
  ReceiveJournal& m_journal;
};

class FakePushLauncher final : public IPushLauncher {
 public:
  explicit FakePushLauncher(ReceiveJournal& journal) : m_journal(journal) {}
  std::optional<std::u16string> FilterOf(INT nPort) override {
    m_journal.push_back("filter " + std::to_string(nPort));
    return m_filter;
  }
  // A sender given as a name is journalled with " (name)" after it.
  bool Launch(INT nPort, const std::u16string& strAddress, SenderKind kind) override {
    m_journal.push_back("launch " + std::to_string(nPort) + " " + ToUtf8(strAddress) +
                        (kind == SenderKind::kText ? " (name)" : ""));
    return m_bLaunches;
  }

  std::optional<std::u16string> m_filter;  // what FilterOf gives
  bool m_bLaunches = false;                // what Launch gives

 private:
  ReceiveJournal& m_journal;
};

class FakeReceiveSettings final : public IReceiveSettings {
 public:
  explicit FakeReceiveSettings(ReceiveJournal& journal) : m_journal(journal) {}
  bool RunWmaTck() override {
    m_journal.push_back("RunWmaTck");
    return m_bRunWmaTck;
  }

  bool m_bRunWmaTck = false;

 private:
  ReceiveJournal& m_journal;
};

// A RIL message handler over the fakes, a store in memory, a wait state and
// an event of its own ("OstridReceiveTestEvent", manual reset): no object of
// the daemon's. Requires a device root (TempDevice) for the event.
struct FakeReceiveSide {
  ReceiveJournal journal;
  FakeReceiveListeners listeners{journal};
  FakePushLauncher push{journal};
  FakeReceiveSettings settings{journal};
  MsgStore store;
  WmaSmsNciData testKitWait;
  CEvent msgEvent{u"OstridReceiveTestEvent", true};
  RilMsgHandler handler{ReceiveServices{store, testKitWait, listeners, push, settings, msgEvent}};
};

}  // namespace testsupport
