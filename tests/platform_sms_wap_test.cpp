// The SMS and WAP libraries against the fake radio of the test support: the
// exact SMS-SUBMIT TPDUs the radio receives for text (GSM 7-bit with headers
// and their fill bits, the extension table, UCS-2, address types, message
// classes), what fits one SMS and what is refused with nothing sent, the
// radio's refusals and error words, the RIL port indexes tried; WDP datagrams
// in one SMS and in concatenated parts with the port and concatenation
// elements, the bound ports; calls from several threads at once.
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gsm7_alphabet.h"
#include "platform/handles.h"
#include "platform/ril.h"
#include "platform/sms.h"
#include "platform/tpdu.h"
#include "platform/wap.h"
#include "tests/support/FakeRadio.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::AckAndResult;
using testsupport::FakeRadio;

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

tpdu::Submit Decoded(const radio::SubmitFrame& frame) {
  tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(frame.tpdu);
  EXPECT_TRUE(submit.has_value()) << tpdu::FormatHex(frame.tpdu);
  return submit ? submit.value() : tpdu::Submit{};
}

// The text of a GSM 7-bit or UCS-2 body.
std::u16string BodyText(const tpdu::Submit& submit) {
  const tpdu::UserData& data = submit.userData;
  if (tpdu::DecodeDataCoding(submit.dataCodingScheme).alphabet == tpdu::Alphabet::kGsm7Bit) {
    const auto septets = tpdu::UnpackSeptets(data.body, data.bodyLength);
    return septets ? gsm7::SeptetsToText(*septets) : u"<septets missing>";
  }
  std::u16string text;
  for (std::size_t i = 0; i + 1 < data.body.size(); i += 2) {
    text.push_back(static_cast<char16_t>(data.body[i] << 8 | data.body[i + 1]));
  }
  return text;
}

std::u16string Repeat(const std::u16string& piece, std::size_t times) {
  std::u16string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A fresh device with a radio that accepts every registration and reports
// every submit sent.
class RadioTest : public ::testing::Test {
 protected:
  RadioTest() { radio.AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 1)); }

  testsupport::TempDevice device;
  FakeRadio radio;
};

class SmsLibrary : public RadioTest {};
class WapLibrary : public RadioTest {};

// ---- the SMS library ----------------------------------------------------------------

SMS_HANDLE OpenSms() {
  SMS_HANDLE handle = nullptr;
  EXPECT_EQ(SmsOpen(kSmsTextProvider, SMS_MODE_SEND, &handle, nullptr), S_OK);
  EXPECT_NE(handle, nullptr);
  return handle;
}

// The text provider's data for a message class and header elements, as the
// daemon fills it.
std::vector<BYTE> ProviderData(DWORD messageClass, const Bytes& header) {
  std::vector<BYTE> data(TEXT_PROVIDER_SPECIFIC_DATA_SIZE);
  const DWORD length = static_cast<DWORD>(header.size());
  std::memcpy(data.data() + TPSD_MESSAGE_CLASS_OFFSET, &messageClass, sizeof messageClass);
  std::memcpy(data.data() + TPSD_HEADER_LENGTH_OFFSET, &length, sizeof length);
  std::copy(header.begin(), header.end(), data.begin() + TPSD_HEADER_OFFSET);
  return data;
}

// One SmsSendMessage call; each argument as the daemon passes it unless a
// test changes it.
struct TextCall {
  SMS_ADDRESS_TYPE addressType = SMSAT_INTERNATIONAL;
  std::u16string address = u"+4471234567";
  std::u16string text = u"hello";
  SMS_DATA_ENCODING encoding = SMSDE_GSM;
  std::vector<BYTE> provider = ProviderData(1, {});
  DWORD options = 0;
  std::optional<DWORD> dataSize;  // 2 per unit of text unless set
  bool bDestination = true;
  bool bProvider = true;
  const SMS_ADDRESS* smsc = nullptr;
  const SYSTEMTIME* validity = nullptr;

  HRESULT Run(SMS_HANDLE handle, SMS_MESSAGE_ID* pId = nullptr) const {
    SMS_ADDRESS destination{};
    destination.smsatAddressType = addressType;
    std::copy_n(address.begin(), std::min<std::size_t>(address.size(), SMS_MAX_ADDRESS_LENGTH), destination.ptsAddress);
    return SmsSendMessage(handle, smsc, bDestination ? &destination : nullptr, validity,
                          reinterpret_cast<const BYTE*>(text.data()), dataSize.value_or(2 * text.size()),
                          bProvider ? provider.data() : nullptr, static_cast<DWORD>(provider.size()), encoding, options,
                          pId);
  }
};

TEST_F(SmsLibrary, TextGoesAsTheExactSubmit) {
  const Bytes ports = {0x05, 0x04, 0x13, 0x88, 0x00, 0x00};
  const Bytes twoParts = {0x05, 0x04, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0x2A, 0x02, 0x01};
  const struct {
    const char* name;
    SMS_ADDRESS_TYPE type;
    std::u16string address;
    std::u16string text;
    SMS_DATA_ENCODING encoding;
    DWORD msgClass;
    Bytes header;
    const char* pdu;
  } cases[] = {
      {"GSM after the port element (no fill bits), international, class 1", SMSAT_INTERNATIONAL, u"+4471234567",
       u"hello", SMSDE_GSM, 1, ports, "41000A91441732547600110D06050413880000E8329BFD06"},
      {"GSM after the port and concatenation elements (2 fill bits), national", SMSAT_NATIONAL, u"0401234567", u"hello",
       SMSDE_GSM, 1, twoParts, "41000AA140103254760011130B05041388000000032A0201A0CB6CF61B"},
      {"UCS-2 without header, unknown type, class 0",
       SMSAT_UNKNOWN,
       u"12345",
       u"H\u00E9\u20AC",
       SMSDE_UCS2,
       0,
       {},
       "010005812143F5001806004800E920AC"},
      {"GSM with characters of the extension table, class 3",
       SMSAT_INTERNATIONAL,
       u"4471234567",
       u"a\u20AC[",
       SMSDE_GSM,
       3,
       {},
       "01000A914417325476001305E14D79C303"},
      {"UCS-2 after the port element, class 2", SMSAT_INTERNATIONAL, u"+4471234567", u"Hi", SMSDE_UCS2, 2, ports,
       "41000A914417325476001A0B0605041388000000480069"},
      // The library carries the whole extension table, the form feed
      // included (the daemon plans a text with one as UCS-2).
      {"GSM with the form feed of the extension table",
       SMSAT_INTERNATIONAL,
       u"4471234567",
       u"\f",
       SMSDE_GSM,
       1,
       {},
       "01000A9144173254760011021B05"},
  };
  SMS_HANDLE handle = OpenSms();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCall call;
    call.addressType = c.type;
    call.address = c.address;
    call.text = c.text;
    call.encoding = c.encoding;
    call.provider = ProviderData(c.msgClass, c.header);
    SMS_MESSAGE_ID id = 0;
    EXPECT_EQ(call.Run(handle, &id), S_OK);
    std::vector<radio::SubmitFrame> submits = radio.Submits(++sent);
    ASSERT_EQ(submits.size(), sent);
    EXPECT_EQ(submits.back().commandId, id);
    EXPECT_EQ(tpdu::FormatHex(submits.back().tpdu), c.pdu);
    const tpdu::Submit submit = Decoded(submits.back());
    EXPECT_EQ(BodyText(submit), c.text);
    EXPECT_EQ(submit.userData.header.value_or(Bytes{}), c.header);
  }
  EXPECT_EQ(SmsClose(handle), S_OK);
}

TEST_F(SmsLibrary, TextBeyondOneSmsIsRefusedAndNothingSent) {
  const Bytes ports = {0x05, 0x04, 0x13, 0x88, 0x00, 0x00};
  const Bytes twoParts = {0x05, 0x04, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x01};
  const struct {
    const char* name;
    std::u16string text;
    SMS_DATA_ENCODING encoding;
    Bytes header;
    bool bFits;
  } cases[] = {
      {"160 GSM characters", Repeat(u"a", 160), SMSDE_GSM, {}, true},
      {"161 GSM characters", Repeat(u"a", 161), SMSDE_GSM, {}, false},
      {"152 GSM characters after the port element", Repeat(u"a", 152), SMSDE_GSM, ports, true},
      {"153 GSM characters after the port element", Repeat(u"a", 153), SMSDE_GSM, ports, false},
      {"146 GSM characters after two elements and their fill bits", Repeat(u"a", 146), SMSDE_GSM, twoParts, true},
      {"147 GSM characters after two elements and their fill bits", Repeat(u"a", 147), SMSDE_GSM, twoParts, false},
      {"80 characters of the extension table", Repeat(u"\u20AC", 80), SMSDE_GSM, {}, true},
      {"80 characters of the extension table and one more", Repeat(u"\u20AC", 80) + u"a", SMSDE_GSM, {}, false},
      {"70 UCS-2 characters", Repeat(u"\u4E2D", 70), SMSDE_UCS2, {}, true},
      {"71 UCS-2 characters", Repeat(u"\u4E2D", 71), SMSDE_UCS2, {}, false},
      {"66 UCS-2 characters after the port element", Repeat(u"\u4E2D", 66), SMSDE_UCS2, ports, true},
      {"67 UCS-2 characters after the port element", Repeat(u"\u4E2D", 67), SMSDE_UCS2, ports, false},
      {"a header of 139 octets and no text", u"", SMSDE_UCS2, Bytes(139, 0x00), true},
      {"a header of 140 octets: its length octet makes 141", u"", SMSDE_UCS2, Bytes(140, 0x00), false},
  };
  SMS_HANDLE handle = OpenSms();
  std::vector<std::u16string> fitting;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCall call;
    call.text = c.text;
    call.encoding = c.encoding;
    call.provider = ProviderData(1, c.header);
    EXPECT_EQ(call.Run(handle), c.bFits ? S_OK : E_INVALIDARG);
    if (!c.bFits) continue;
    fitting.push_back(c.text);
    const tpdu::Submit submit = Decoded(radio.Submits(fitting.size()).back());
    EXPECT_EQ(BodyText(submit), c.text);
    EXPECT_EQ(submit.userData.header.value_or(Bytes{}), c.header);
  }
  // The radio received the ones that fit, and nothing in between.
  std::vector<std::u16string> received;
  for (const radio::SubmitFrame& frame : radio.Submits(fitting.size())) received.push_back(BodyText(Decoded(frame)));
  EXPECT_EQ(received, fitting);
  EXPECT_EQ(SmsClose(handle), S_OK);
}

TEST_F(SmsLibrary, BadTextArgumentsAreRefusedAndNothingSent) {
  const SMS_ADDRESS smsc{SMSAT_INTERNATIONAL, {u'1'}};
  const SYSTEMTIME validity{};
  const struct {
    const char* name;
    std::function<void(TextCall&)> spoil;
  } cases[] = {
      {"a character outside the GSM alphabet", [](TextCall& c) { c.text = u"caf\u00EA"; }},
      // U+0000 is no character of the library's alphabet (the daemon hands
      // it out as a space before it gets here).
      {"U+0000 in a GSM text", [](TextCall& c) { c.text = std::u16string(u"a\0b", 3); }},
      {"a service centre address", [&](TextCall& c) { c.smsc = &smsc; }},
      {"a validity period", [&](TextCall& c) { c.validity = &validity; }},
      {"no destination", [](TextCall& c) { c.bDestination = false; }},
      {"a destination of a \"+\" alone", [](TextCall& c) { c.address = u"+"; }},
      {"an empty destination", [](TextCall& c) { c.address = u""; }},
      {"a destination without its terminator", [](TextCall& c) { c.address = Repeat(u"1", 256); }},
      {"letters in the destination", [](TextCall& c) { c.address = u"+44ABC"; }},
      {"an odd data size", [](TextCall& c) { c.dataSize = 9; }},
      {"no provider data", [](TextCall& c) { c.bProvider = false; }},
      {"provider data a byte short", [](TextCall& c) { c.provider.pop_back(); }},
      {"message class 4", [](TextCall& c) { c.provider = ProviderData(4, {}); }},
      {"a header length beyond its area",
       [](TextCall& c) {
         const DWORD length = TPSD_HEADER_CAPACITY + 1;
         std::memcpy(c.provider.data() + TPSD_HEADER_LENGTH_OFFSET, &length, sizeof length);
       }},
      {"the optimal encoding", [](TextCall& c) { c.encoding = SMSDE_OPTIMAL; }},
      {"an unknown option", [](TextCall& c) { c.options = 1; }},
  };
  SMS_HANDLE handle = OpenSms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCall call;
    c.spoil(call);
    EXPECT_EQ(call.Run(handle), E_INVALIDARG);
  }
  EXPECT_EQ(TextCall{}.Run(reinterpret_cast<SMS_HANDLE>(0x1234)), E_INVALIDARG);
  // The good call goes, and is the first the radio sees.
  EXPECT_EQ(TextCall{}.Run(handle), S_OK);
  EXPECT_EQ(tpdu::FormatHex(radio.Submits(1).at(0).tpdu), "01000A914417325476001105E8329BFD06");
  EXPECT_EQ(SmsClose(handle), S_OK);
  EXPECT_EQ(TextCall{}.Run(handle), E_INVALIDARG);
  EXPECT_EQ(SmsClose(handle), E_INVALIDARG);
}

TEST_F(SmsLibrary, SmsOpenTakesTheTextProviderInSendModeOnly) {
  SMS_HANDLE handle = nullptr;
  EXPECT_EQ(SmsOpen(u"Another SMS Protocol", SMS_MODE_SEND, &handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(SmsOpen(nullptr, SMS_MODE_SEND, &handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(SmsOpen(kSmsTextProvider, 1, &handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(SmsOpen(kSmsTextProvider, SMS_MODE_SEND, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(handle, nullptr);
  HANDLE event = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(SmsOpen(kSmsTextProvider, SMS_MODE_SEND, &handle, &event), S_OK);
  EXPECT_EQ(event, nullptr);
  std::optional<radio::RegisterFrame> registration = radio.Registration(0);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->index, 1u);
  EXPECT_EQ(registration->notificationClasses, 0u);
  EXPECT_EQ(SmsClose(handle), S_OK);
  EXPECT_TRUE(radio.Closed(0));
}

TEST_F(SmsLibrary, TheRadiosAnswerIsTheResult) {
  const struct {
    const char* name;
    FakeRadio::SubmitAnswer answer;
    HRESULT result;
  } cases[] = {
      {"sent", AckAndResult(S_OK, RIL_RESULT_OK, 0x2A), S_OK},
      {"accepted, then failed with the radio's error word", AckAndResult(S_OK, RIL_RESULT_ERROR, 0x81000448u),
       RIL_E_NETWKTEMPFAILURE},
      {"refused at once", AckAndResult(RIL_E_OPNOTALLOWED, 0, 0), RIL_E_OPNOTALLOWED},
      {"failed without an error word", AckAndResult(S_OK, RIL_RESULT_ERROR, 0), E_FAIL},
  };
  SMS_HANDLE handle = OpenSms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio.AnswerSubmits(c.answer);
    EXPECT_EQ(TextCall{}.Run(handle), c.result);
  }
  EXPECT_EQ(SmsClose(handle), S_OK);
}

TEST_F(SmsLibrary, RegistrationTriesTheIndexesInTurn) {
  radio.AnswerRegistrations([](const radio::RegisterFrame& registration) -> std::optional<HRESULT> {
    return registration.index < 4 ? RIL_E_OPNOTALLOWED : S_OK;
  });
  SMS_HANDLE handle = OpenSms();
  for (std::size_t n = 0; n < 4; ++n) {
    std::optional<radio::RegisterFrame> registration = radio.Registration(n);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->index, n + 1);
  }
  EXPECT_EQ(TextCall{}.Run(handle), S_OK);
  EXPECT_EQ(SmsClose(handle), S_OK);

  // Refused on every index: the radio's code, and no handle.
  radio.AnswerRegistrations(E_FAIL);
  handle = nullptr;
  EXPECT_EQ(SmsOpen(kSmsTextProvider, SMS_MODE_SEND, &handle, nullptr), E_FAIL);
  EXPECT_EQ(handle, nullptr);
  std::optional<radio::RegisterFrame> last = radio.Registration(4 + 14);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->index, 15u);
}

TEST_F(SmsLibrary, ClosingReleasesASendStillWaitingForItsResult) {
  // Accepted, never answered.
  radio.AnswerSubmits([](const radio::SubmitFrame& submit) {
    return std::vector<Bytes>{radio::Encode(radio::SubmitAckFrame{submit.commandId, S_OK})};
  });
  SMS_HANDLE handle = OpenSms();
  HRESULT hr = S_OK;
  std::thread sender([&] { hr = TextCall{}.Run(handle); });
  radio.Submits(1);
  EXPECT_EQ(SmsClose(handle), S_OK);
  sender.join();
  // Whether the close came before the radio's acknowledgement or after it.
  EXPECT_TRUE(hr == HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) || hr == RIL_E_RADIONOTAVAILABLE) << std::hex << hr;
}

TEST_F(SmsLibrary, TextsFromSeveralThreadsAtOnceAllGo) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3;
  SMS_HANDLE shared = OpenSms();
  std::mutex mutex;
  std::vector<HRESULT> results;
  std::vector<std::u16string> expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every other thread on a handle of its own.
      SMS_HANDLE handle = t % 2 == 0 ? shared : OpenSms();
      for (int i = 0; i < kEach; ++i) {
        TextCall call;
        call.text = u"thread " + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u" text " +
                    std::u16string(1, static_cast<char16_t>(u'0' + i));
        const HRESULT hr = call.Run(handle);
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(hr);
        expected.push_back(call.text);
      }
      if (handle != shared) {
        EXPECT_EQ(SmsClose(handle), S_OK);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<HRESULT>(kThreads * kEach, S_OK));
  std::vector<std::u16string> received;
  for (const radio::SubmitFrame& frame : radio.Submits(kThreads * kEach)) received.push_back(BodyText(Decoded(frame)));
  std::sort(received.begin(), received.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(SmsClose(shared), S_OK);
}

// ---- the WAP library ------------------------------------------------------------------

WAP_HANDLE OpenWap(DWORD port) {
  WAP_HANDLE handle = nullptr;
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, port, &handle, nullptr), S_OK);
  EXPECT_NE(handle, nullptr);
  return handle;
}

// The unit data as the daemon fills it, over `data`.
WDP_UNITDATA UnitData(const std::u16string& address, DWORD port, const Bytes& data) {
  WDP_UNITDATA unit{};
  unit.dwPrimitiveId = WAP_PRIMITIVE_ID_T_DUNITDATA;
  unit.dwPrimitiveType = WAP_PRIMITIVE_TYPE_REQUEST;
  unit.dwValidFields = WDP_FIELD_ALL;
  unit.dwSourceAddressType = WAP_ADDRESS_TYPE_GSM_SMS;
  unit.dwSourcePort = 0;
  unit.dwDestinationAddressType = WAP_ADDRESS_TYPE_GSM_SMS;
  std::copy_n(address.begin(), std::min<std::size_t>(address.size(), WAP_ADDRESS_UNITS), unit.wszDestinationAddress);
  unit.dwDestinationPort = port;
  unit.pbUserData = data.data();
  unit.dwUserDataSize = static_cast<DWORD>(data.size());
  return unit;
}

Bytes Octets(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return data;
}

TEST_F(WapLibrary, DatagramInOneSmsIsTheExactSubmit) {
  const struct {
    const char* name;
    std::u16string address;
    Bytes data;
    const char* pdu;
  } cases[] = {
      {"3 octets to an international number",
       u"+4471234567",
       {0xAA, 0xBB, 0xCC},
       "41000A91441732547600040A060504138816A8AABBCC"},
      {"empty, to a number without \"+\", which goes as dialled",
       u"0401234567",
       {},
       "41000A814010325476000407060504138816A8"},
  };
  WAP_HANDLE handle = OpenWap(5800);  // 0x16A8
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WDP_UNITDATA unit = UnitData(c.address, 5000, c.data);
    EXPECT_EQ(WapSend(handle, &unit), S_OK);
    std::vector<radio::SubmitFrame> submits = radio.Submits(++sent);
    ASSERT_EQ(submits.size(), sent);
    EXPECT_EQ(submits.back().tpdu, Hex(c.pdu));
  }
  EXPECT_EQ(WapClose(handle), S_OK);
}

TEST_F(WapLibrary, DatagramsGoInPartsOf128Octets) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> parts;
  } cases[] = {
      {100, {100}},
      {133, {133}},
      {134, {128, 6}},
      {300, {128, 128, 44}},
  };
  WAP_HANDLE handle = OpenWap(2948);  // 0x0B84
  std::size_t sent = 0;
  std::optional<std::uint8_t> lastReference;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data = Octets(c.size);
    const WDP_UNITDATA unit = UnitData(u"+4471234567", 5000, data);
    EXPECT_EQ(WapSend(handle, &unit), S_OK);
    sent += c.parts.size();
    std::vector<radio::SubmitFrame> submits = radio.Submits(sent);
    ASSERT_EQ(submits.size(), sent);
    Bytes joined;
    for (std::size_t s = 0; s < c.parts.size(); ++s) {
      const tpdu::Submit submit = Decoded(submits[sent - c.parts.size() + s]);
      EXPECT_EQ(submit.destinationAddress.typeOfNumber, tpdu::TypeOfNumber::kInternational);
      EXPECT_EQ(submit.destinationAddress.digits, "4471234567");
      EXPECT_EQ(submit.dataCodingScheme, 0x04);
      Bytes header = {0x05, 0x04, 0x13, 0x88, 0x0B, 0x84};
      if (c.parts.size() > 1) {
        ASSERT_TRUE(submit.userData.header);
        ASSERT_EQ(submit.userData.header->size(), 11u);
        const std::uint8_t reference = (*submit.userData.header)[8];
        if (s == 0 && lastReference) {
          EXPECT_EQ(reference, static_cast<std::uint8_t>(*lastReference + 1));
        }
        if (s == 0) lastReference = reference;
        header.insert(header.end(), {0x00, 0x03, *lastReference, static_cast<std::uint8_t>(c.parts.size()),
                                     static_cast<std::uint8_t>(s + 1)});
      }
      EXPECT_EQ(submit.userData.header, header);
      EXPECT_EQ(submit.userData.body.size(), c.parts[s]);
      joined.insert(joined.end(), submit.userData.body.begin(), submit.userData.body.end());
    }
    EXPECT_EQ(joined, data);
  }
  EXPECT_EQ(WapClose(handle), S_OK);
}

TEST_F(WapLibrary, AFailedPartStopsTheDatagram) {
  int answered = 0;
  radio.AnswerSubmits([&](const radio::SubmitFrame& submit) {
    const bool bFail = ++answered == 2;
    return AckAndResult(S_OK, bFail ? RIL_RESULT_ERROR : RIL_RESULT_OK, bFail ? 0x81000448u : 1)(submit);
  });
  WAP_HANDLE handle = OpenWap(1);
  const Bytes data = Octets(300);
  const WDP_UNITDATA unit = UnitData(u"+4471234567", 5000, data);
  EXPECT_EQ(WapSend(handle, &unit), RIL_E_NETWKTEMPFAILURE);
  // Parts 1 and 2 went, part 3 did not: the next datagram follows part 2.
  radio.AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 1));
  const Bytes small = {0x01};
  const WDP_UNITDATA next = UnitData(u"+4471234567", 5000, small);
  EXPECT_EQ(WapSend(handle, &next), S_OK);
  std::vector<radio::SubmitFrame> submits = radio.Submits(3);
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(Decoded(submits[1]).userData.header.value_or(Bytes(11)).at(10), 2u);
  EXPECT_EQ(Decoded(submits[2]).userData.body, small);
  EXPECT_EQ(WapClose(handle), S_OK);
}

TEST_F(WapLibrary, BadDatagramsAreRefusedAndNothingSent) {
  const Bytes data = {0x01, 0x02};
  const Bytes tooLarge = Octets(255 * 128 + 1);
  const struct {
    const char* name;
    std::function<void(WDP_UNITDATA&)> spoil;
  } cases[] = {
      {"another primitive", [](WDP_UNITDATA& u) { u.dwPrimitiveId = 2; }},
      {"another primitive type", [](WDP_UNITDATA& u) { u.dwPrimitiveType = 2; }},
      {"no destination", [](WDP_UNITDATA& u) { u.wszDestinationAddress[0] = 0; }},
      {"a destination without its terminator",
       [](WDP_UNITDATA& u) { std::fill_n(u.wszDestinationAddress, WAP_ADDRESS_UNITS, u'1'); }},
      {"letters in the destination", [](WDP_UNITDATA& u) { u.wszDestinationAddress[3] = u'x'; }},
      {"a destination port beyond 16 bits", [](WDP_UNITDATA& u) { u.dwDestinationPort = 65536; }},
      {"no data for its size", [](WDP_UNITDATA& u) { u.pbUserData = nullptr; }},
      {"more than 255 parts",
       [&](WDP_UNITDATA& u) {
         u.pbUserData = tooLarge.data();
         u.dwUserDataSize = static_cast<DWORD>(tooLarge.size());
       }},
  };
  WAP_HANDLE handle = OpenWap(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WDP_UNITDATA unit = UnitData(u"+4471234567", 5000, data);
    c.spoil(unit);
    EXPECT_EQ(WapSend(handle, &unit), E_INVALIDARG);
  }
  EXPECT_EQ(WapSend(handle, nullptr), E_INVALIDARG);
  const WDP_UNITDATA good = UnitData(u"+4471234567", 5000, data);
  EXPECT_EQ(WapSend(reinterpret_cast<WAP_HANDLE>(0x1234), &good), E_INVALIDARG);
  EXPECT_EQ(WapSend(handle, &good), S_OK);
  EXPECT_EQ(Decoded(radio.Submits(1).at(0)).userData.body, data);
  EXPECT_EQ(WapClose(handle), S_OK);
  EXPECT_EQ(WapSend(handle, &good), E_INVALIDARG);
  EXPECT_EQ(WapClose(handle), E_INVALIDARG);
}

TEST_F(WapLibrary, APortIsBoundOnceInTheProcess) {
  WAP_HANDLE handle = nullptr;
  EXPECT_EQ(WapOpen(static_cast<WAP_LAYER>(2), 9, &handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 65536, &handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 9, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(handle, nullptr);

  HANDLE event = nullptr;
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 65535, &handle, &event), S_OK);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  WAP_HANDLE again = nullptr;
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 65535, &again, nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(WapClose(handle), S_OK);
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 65535, &again, nullptr), S_OK);
  EXPECT_EQ(WapClose(again), S_OK);

  // From several threads at once: one takes it.
  constexpr int kThreads = 6;
  std::mutex mutex;
  std::vector<HRESULT> results;
  std::vector<WAP_HANDLE> opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      WAP_HANDLE h = nullptr;
      const HRESULT hr = WapOpen(WAP_LAYER_WDP, 8, &h, nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(hr);
      if (SUCCEEDED(hr)) opened.push_back(h);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::sort(results.begin(), results.end());
  std::vector<HRESULT> expected(kThreads, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  expected.back() = S_OK;
  EXPECT_EQ(results, expected);
  for (WAP_HANDLE h : opened) EXPECT_EQ(WapClose(h), S_OK);
}

// ---- both ------------------------------------------------------------------------------

TEST(SmsWap, NoRadioFailsTheOpens) {
  testsupport::TempDevice device;
  SMS_HANDLE sms = nullptr;
  EXPECT_EQ(SmsOpen(kSmsTextProvider, SMS_MODE_SEND, &sms, nullptr), RIL_E_RADIONOTAVAILABLE);
  EXPECT_EQ(sms, nullptr);
  WAP_HANDLE wap = nullptr;
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 7, &wap, nullptr), RIL_E_RADIONOTAVAILABLE);
  EXPECT_EQ(wap, nullptr);
  // The port is not left bound.
  FakeRadio radio;
  EXPECT_EQ(WapOpen(WAP_LAYER_WDP, 7, &wap, nullptr), S_OK);
  EXPECT_EQ(WapClose(wap), S_OK);
}

}  // namespace
