// The sending side's routes against SMS, WAP and RIL libraries of the test's
// own: what each SmsSendMessage gets (segment, encoding, address record,
// provider data with its header), the text reference counter, the WDP record
// and the local port search, the route each kind of message takes, and the
// failures with their lines.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/MixedSmsSendApi.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<BYTE>;

struct SentSms {
  SMS_ADDRESS address;
  std::u16string text;
  Bytes providerData;
  SMS_DATA_ENCODING encoding;
};

struct SentWdp {
  WDP_UNITDATA record;
  Bytes data;
  WAP_HANDLE hWap;
};

// SMS, WAP and RIL libraries that keep what they are given.
class FakeLibraries {
 public:
  FakeLibraries() { s_pLibs = this; }
  ~FakeLibraries() { s_pLibs = nullptr; }

  SmsSendCalls Calls() const {
    SmsSendCalls calls{&SmsOpen, &SmsSendMessage, &SmsClose, &WapOpen, &WapSend, &WapClose, {}};
    calls.ril.pfnInitialize = &RilInitialize;
    return calls;
  }

  HRESULT m_hrOpen = S_OK;
  std::vector<HRESULT> m_sendResults;  // per SmsSendMessage; S_OK when used up
  std::vector<SentSms> m_sms;
  int m_nOpens = 0;
  int m_nCloses = 0;

  std::set<DWORD> m_takenWapPorts;
  HRESULT m_hrWapSend = S_OK;
  HRESULT m_hrWapClose = S_OK;
  std::vector<DWORD> m_wapOpens;  // the local port of each WapOpen
  std::vector<SentWdp> m_wdp;
  int m_nWapCloses = 0;

  int m_nRilRegistrations = 0;

 private:
  static HRESULT SmsOpen(LPCWSTR ptsProtocol, DWORD dwModes, SMS_HANDLE* phSms, HANDLE* phEvent) {
    EXPECT_EQ(std::u16string(ptsProtocol), u"Microsoft Text SMS Protocol");
    EXPECT_EQ(dwModes, 2u);
    EXPECT_EQ(phEvent, nullptr);
    ++s_pLibs->m_nOpens;
    if (s_pLibs->m_hrOpen < 0) return s_pLibs->m_hrOpen;
    *phSms = reinterpret_cast<SMS_HANDLE>(s_pLibs);
    return S_OK;
  }
  static HRESULT SmsSendMessage(SMS_HANDLE hSms, const SMS_ADDRESS* pSmsc, const SMS_ADDRESS* pDestination,
                                const SYSTEMTIME* pValidity, const BYTE* pbData, DWORD dwDataSize,
                                const BYTE* pbProviderData, DWORD dwProviderDataSize, SMS_DATA_ENCODING encoding,
                                DWORD dwOptions, SMS_MESSAGE_ID* pMessageId) {
    EXPECT_EQ(hSms, reinterpret_cast<SMS_HANDLE>(s_pLibs));
    EXPECT_EQ(pSmsc, nullptr);
    EXPECT_EQ(pValidity, nullptr);
    EXPECT_EQ(dwProviderDataSize, 688u);
    EXPECT_EQ(dwOptions, 0u);
    EXPECT_NE(pMessageId, nullptr);
    EXPECT_EQ(dwDataSize % 2, 0u);
    SentSms sent{*pDestination, std::u16string(reinterpret_cast<const char16_t*>(pbData), dwDataSize / 2),
                 Bytes(pbProviderData, pbProviderData + dwProviderDataSize), encoding};
    s_pLibs->m_sms.push_back(sent);
    const std::size_t n = s_pLibs->m_sms.size();
    return n <= s_pLibs->m_sendResults.size() ? s_pLibs->m_sendResults[n - 1] : S_OK;
  }
  static HRESULT SmsClose(SMS_HANDLE hSms) {
    EXPECT_EQ(hSms, reinterpret_cast<SMS_HANDLE>(s_pLibs));
    ++s_pLibs->m_nCloses;
    return S_OK;
  }

  static HRESULT WapOpen(WAP_LAYER layer, DWORD dwLocalPort, WAP_HANDLE* phWap, HANDLE* phEvent) {
    EXPECT_EQ(layer, WAP_LAYER_WDP);
    EXPECT_NE(phEvent, nullptr);
    s_pLibs->m_wapOpens.push_back(dwLocalPort);
    if (s_pLibs->m_takenWapPorts.contains(dwLocalPort)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    *phWap = reinterpret_cast<WAP_HANDLE>(static_cast<std::uintptr_t>(0x1000 + dwLocalPort));
    return S_OK;
  }
  static HRESULT WapSend(WAP_HANDLE hWap, const WDP_UNITDATA* pUnitData) {
    SentWdp sent{*pUnitData, Bytes(pUnitData->pbUserData, pUnitData->pbUserData + pUnitData->dwUserDataSize), hWap};
    s_pLibs->m_wdp.push_back(sent);
    return s_pLibs->m_hrWapSend;
  }
  static HRESULT WapClose(WAP_HANDLE) {
    ++s_pLibs->m_nWapCloses;
    // Only the sending handle's close reports the failure told.
    return s_pLibs->m_wdp.empty() ? S_OK : s_pLibs->m_hrWapClose;
  }

  static HRESULT RilInitialize(DWORD, RILRESULTCALLBACK, RILNOTIFYCALLBACK, DWORD, std::uintptr_t, HRIL*) {
    ++s_pLibs->m_nRilRegistrations;
    return RIL_E_RADIONOTAVAILABLE;
  }

  static inline FakeLibraries* s_pLibs = nullptr;
};

// The provider data expected: zero but the message class, the header length
// and the header.
Bytes ProviderData(const Bytes& header) {
  Bytes data(688, 0);
  data[4] = 1;
  data[12] = static_cast<BYTE>(header.size());
  std::copy(header.begin(), header.end(), data.begin() + 16);
  return data;
}

class MixedSmsSendApiTest : public ::testing::Test {
 protected:
  HRESULT SendText(const std::u16string& text, INT nPort = 5000, const std::u16string& strAddress = u"+4471234567") {
    return MixedSmsSendApi::SendTextSmsMsg(m_libs.Calls(), strAddress, nPort, static_cast<INT>(text.size()),
                                           text.data());
  }
  HRESULT SendBinary(const Bytes& data, INT nPort, const std::u16string& strAddress = u"+4471234567") {
    return MixedSmsSendApi::SendBinarySmsMsg(m_libs.Calls(), strAddress, nPort, static_cast<INT>(data.size()),
                                             data.data());
  }
  // The reference the last message's header carried (its concatenation
  // element after the port element).
  BYTE LastRef() const { return m_libs.m_sms.back().providerData[16 + 8]; }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  FakeLibraries m_libs;
};

TEST_F(MixedSmsSendApiTest, TextsAreCutAndHeadedAsTheirPlanSays) {
  const struct {
    const char* name;
    std::u16string text;
    INT nPort;
    SMS_DATA_ENCODING encoding;
    std::vector<std::size_t> segmentSizes;
    Bytes header;  // with sequence number 0 and reference 0 for several segments
  } cases[] = {
      {"10 GSM characters", std::u16string(10, u'a'), 5000, SMSDE_GSM, {10}, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}},
      {"160 GSM characters",
       std::u16string(160, u'a'),
       5000,
       SMSDE_GSM,
       {146, 14},
       {0x05, 0x04, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00}},
      {"160 GSM characters, no port", std::u16string(160, u'a'), -1, SMSDE_GSM, {160}, {}},
      {"66 UCS-2 characters",
       std::u16string(66, u'\u4E2D'),
       5000,
       SMSDE_UCS2,
       {66},
       {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}},
      {"67 UCS-2 characters",
       std::u16string(67, u'\u4E2D'),
       5000,
       SMSDE_UCS2,
       {64, 3},
       {0x05, 0x04, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00}},
      {"empty", u"", 0, SMSDE_GSM, {0}, {0x05, 0x04, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_libs.m_sms.clear();
    ASSERT_EQ(SendText(c.text, c.nPort), S_OK);
    ASSERT_EQ(m_libs.m_sms.size(), c.segmentSizes.size());
    std::u16string joined;
    for (std::size_t s = 0; s < c.segmentSizes.size(); ++s) {
      const SentSms& sms = m_libs.m_sms[s];
      EXPECT_EQ(sms.text.size(), c.segmentSizes[s]);
      EXPECT_EQ(sms.encoding, c.encoding);
      Bytes expected = ProviderData(c.header);
      if (c.segmentSizes.size() > 1) {
        expected[16 + c.header.size() - 1] = static_cast<BYTE>(s + 1);
        expected[16 + c.header.size() - 3] = sms.providerData[16 + c.header.size() - 3];  // the reference
      }
      EXPECT_EQ(sms.providerData, expected);
      joined += sms.text;
    }
    EXPECT_EQ(joined, c.text);
  }
  EXPECT_EQ(m_libs.m_nOpens, 6);
  EXPECT_EQ(m_libs.m_nCloses, 6);
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(MixedSmsSendApiTest, MessagesInARowTakeConsecutiveReferencesSharedBySegments) {
  const std::u16string text(200, u'a');
  ASSERT_EQ(SendText(text), S_OK);
  const BYTE cFirst = LastRef();
  EXPECT_EQ(m_libs.m_sms[0].providerData[16 + 8], cFirst);
  ASSERT_EQ(SendText(text), S_OK);
  EXPECT_EQ(LastRef(), static_cast<BYTE>(cFirst + 1));
}

TEST_F(MixedSmsSendApiTest, AddressTypeIsNationalForALeadingZeroOnly) {
  const struct {
    std::u16string address;
    SMS_ADDRESS_TYPE type;
  } cases[] = {
      {u"0401234567", SMSAT_NATIONAL},
      {u"+4471234567", SMSAT_INTERNATIONAL},
      {u"4471234567", SMSAT_INTERNATIONAL},
      {u"", SMSAT_INTERNATIONAL},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(SendText(u"Hi", 5000, c.address), S_OK);
    EXPECT_EQ(m_libs.m_sms.back().address.smsatAddressType, c.type) << testsupport::ToUtf8(c.address);
    EXPECT_EQ(std::u16string(m_libs.m_sms.back().address.ptsAddress), c.address);
  }
  const std::u16string longAddress(300, u'7');
  ASSERT_EQ(SendText(u"Hi", 5000, longAddress), S_OK);
  EXPECT_EQ(std::u16string(m_libs.m_sms.back().address.ptsAddress), longAddress.substr(0, 255));
}

TEST_F(MixedSmsSendApiTest, ATextOfMoreThan255SegmentsSendsNothing) {
  ASSERT_EQ(SendText(std::u16string(153 * 255, u'a'), -1), S_OK);
  EXPECT_EQ(m_libs.m_sms.size(), 255u);
  m_libs.m_sms.clear();
  const int nOpens = m_libs.m_nOpens;
  EXPECT_EQ(SendText(std::u16string(153 * 255 + 1, u'a'), -1), static_cast<HRESULT>(0x82000100));
  EXPECT_EQ(m_libs.m_nOpens, nOpens);
  EXPECT_TRUE(m_libs.m_sms.empty());
  EXPECT_EQ(MixedSmsSendApi::SendTextSmsMsg(m_libs.Calls(), u"+1", 5000, -1, u""), E_INVALIDARG);
}

TEST_F(MixedSmsSendApiTest, AFailingSegmentStopsTheMessage) {
  m_libs.m_sendResults = {S_OK, E_FAIL};
  EXPECT_EQ(SendText(std::u16string(300, u'a')), E_FAIL);
  EXPECT_EQ(m_libs.m_sms.size(), 2u);
  EXPECT_EQ(m_libs.m_nCloses, 1);
  EXPECT_EQ(m_log.Text(), "[ERROR][MixedSmsSendApi::SendTextSmsMsg]SmsSendMessage() failed, hr=0x80004005\n");
}

TEST_F(MixedSmsSendApiTest, AFailingOpenSendsNothing) {
  m_libs.m_hrOpen = E_INVALIDARG;
  EXPECT_EQ(SendText(u"Hi"), E_INVALIDARG);
  EXPECT_TRUE(m_libs.m_sms.empty());
  EXPECT_EQ(m_libs.m_nCloses, 0);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][MixedSmsSendApi::SendTextSmsMsg]SmsOpen() failed, hr=0x80070057, smsHandle=0x00000000\n");
}

TEST_F(MixedSmsSendApiTest, BinaryToAPortGoesInOneWdpUnitFromTheFirstFreeLocalPort) {
  m_libs.m_takenWapPorts = {0, 1};
  const Bytes data = {0x00, 0xFF, 0x48};
  EXPECT_EQ(SendBinary(data, 5000), S_OK);
  EXPECT_EQ(m_libs.m_wapOpens, (std::vector<DWORD>{0, 1, 2, 2}));
  ASSERT_EQ(m_libs.m_wdp.size(), 1u);
  const SentWdp& sent = m_libs.m_wdp[0];
  EXPECT_EQ(sent.hWap, reinterpret_cast<WAP_HANDLE>(std::uintptr_t{0x1002}));
  const WDP_UNITDATA& r = sent.record;
  EXPECT_EQ(r.dwPrimitiveId, 1u);
  EXPECT_EQ(r.dwPrimitiveType, 1u);
  EXPECT_EQ(r.dwValidFields, 0x1Fu);
  EXPECT_EQ(r.dwSourceAddressType, 2u);
  EXPECT_EQ(std::u16string(r.wszSourceAddress, 64), std::u16string(64, u'\0'));
  EXPECT_EQ(r.dwSourcePort, 2u);
  EXPECT_EQ(r.dwDestinationAddressType, 2u);
  EXPECT_EQ(std::u16string(r.wszDestinationAddress), u"+4471234567");
  EXPECT_EQ(r.dwDestinationPort, 5000u);
  EXPECT_EQ(r.dwUserDataSize, 3u);
  EXPECT_EQ(sent.data, data);
  EXPECT_EQ(m_libs.m_nWapCloses, 2);
  EXPECT_EQ(m_libs.m_nRilRegistrations, 0);
  EXPECT_EQ(m_log.Text(), "");

  m_libs.m_wdp.clear();
  ASSERT_EQ(SendBinary(data, 5000, std::u16string(100, u'9')), S_OK);
  EXPECT_EQ(std::u16string(m_libs.m_wdp[0].record.wszDestinationAddress), std::u16string(63, u'9'));
}

TEST_F(MixedSmsSendApiTest, WapFailuresAndTheirLines) {
  m_libs.m_hrWapSend = E_FAIL;
  m_libs.m_hrWapClose = E_INVALIDARG;
  EXPECT_EQ(SendBinary({0x01}, 5000), E_FAIL);
  EXPECT_EQ(m_log.Text(), "[ERROR][MixedSmsSendApi::SendBinarySmsMsgUsingWap]WapClose() failed, hr=0x80070057\n");

  m_log.Clear();
  m_libs.m_wapOpens.clear();
  for (DWORD dwPort = 0; dwPort <= 65535; ++dwPort) m_libs.m_takenWapPorts.insert(dwPort);
  EXPECT_EQ(SendBinary({0x01}, 5000), static_cast<HRESULT>(0x800700B7));
  EXPECT_EQ(m_libs.m_wapOpens.size(), 65536u);
  EXPECT_EQ(m_libs.m_wapOpens.back(), 65535u);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][MixedSmsSendApi::SendBinarySmsMsgUsingWap]FindFreeWapPort() failed, hr=0x800700B7\n");
}

TEST_F(MixedSmsSendApiTest, BinaryWithoutPortGoesToTheRil) {
  try {
    SendBinary({0x01}, -1);
    ADD_FAILURE() << "no exception";
  } catch (const IOException& e) {
    EXPECT_EQ(e.getMessage(), u"RIL_Initialize failed");
    EXPECT_EQ(e.m_hr, RIL_E_RADIONOTAVAILABLE);
  }
  EXPECT_EQ(m_libs.m_nRilRegistrations, 15);
  EXPECT_TRUE(m_libs.m_wapOpens.empty());
}

}  // namespace
