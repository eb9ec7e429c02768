// The parser of received user data headers: the concatenation and port
// elements, skipping of other elements, and malformed headers from the air.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/UserDataHeader.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<BYTE> Hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<BYTE> bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) {
    bytes.push_back(static_cast<BYTE>(value));
  }
  return bytes;
}

struct Expected {
  std::int32_t nDstPort = -1;
  std::int32_t nSrcPort = -1;
  std::uint16_t wRefNum = 0;
  std::uint8_t cRefNumBits = 0;
  std::uint8_t cMaxNum = 0;
  std::uint8_t cSeqNum = 0;
};

void ExpectFields(const UdhInfo& info, const Expected& expected, const std::string& label) {
  EXPECT_EQ(info.m_nDstPort, expected.nDstPort) << label;
  EXPECT_EQ(info.m_nSrcPort, expected.nSrcPort) << label;
  EXPECT_EQ(info.m_wRefNum, expected.wRefNum) << label;
  EXPECT_EQ(info.m_cRefNumBits, expected.cRefNumBits) << label;
  EXPECT_EQ(info.m_cMaxNum, expected.cMaxNum) << label;
  EXPECT_EQ(info.m_cSeqNum, expected.cSeqNum) << label;
}

// Each header is copied into a buffer of exactly its size, so a read past
// its end is caught by the address sanitizer.
HRESULT Parse(const std::vector<BYTE>& header, UdhInfo& info) {
  std::vector<BYTE> exact(header);
  return ParseUdh(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()), &info);
}

TEST(ParseUdh, WellFormedHeaders) {
  const Expected concatAndPort{5000, 50000, 0x2A, 8, 2, 1};
  const struct {
    std::string hex;
    Expected expected;
  } cases[] = {
      {"00 03 2A 02 01 05 04 13 88 C3 50", concatAndPort},
      {"05 04 13 88 C3 50 00 03 2A 02 01", concatAndPort},
      {"24 01 FF 05 04 13 88 C3 50", {5000, 50000, 0, 0, 0, 0}},
      {"08 04 12 34 03 02", {-1, -1, 0x1234, 16, 3, 2}},
      {"05 04 00 00 FF FF", {0, 65535, 0, 0, 0, 0}},
      {"04 02 10 20", {}},  // 8-bit ports are not supported: no port
      {"24 00", {}},
      {"24 00 24 01 00 70 03 01 02 03 05 04 13 88 00 00", {5000, 0, 0, 0, 0, 0}},
      // A later element of a kind overrides an earlier one.
      {"05 04 00 01 00 02 05 04 00 03 00 04", {3, 4, 0, 0, 0, 0}},
      {"00 03 01 02 01 08 04 AB CD 05 04", {-1, -1, 0xABCD, 16, 5, 4}},
  };
  for (const auto& c : cases) {
    UdhInfo info;
    EXPECT_EQ(Parse(Hex(c.hex), info), S_OK) << c.hex;
    ExpectFields(info, c.expected, c.hex);
  }
}

TEST(ParseUdh, MalformedElementsFailWithEFail) {
  const char* cases[] = {
      "05 03 13 88 C3",        // port element with length byte 3
      "05 05 13 88 C3 50 00",  // port element with length byte 5
      "00 04 2A 02 01 00",     // 8-bit concatenation with length byte 4
      "08 03 12 34 03",        // 16-bit concatenation with length byte 3
      "05 04 13 88 C3",        // port data running past the end
      "00 03 2A 02",           // concatenation data running past the end
      "08 04 12 34 03",        // the same, 16-bit reference
      "24 05 01 02",           // other element running past the end
      "24 FF",                 // the same, nothing after the length
      "05 04 13 88 C3 50 24",  // other element without its length byte
      "05",                    // known element without its length byte
      "00",
  };
  for (const char* hex : cases) {
    UdhInfo info;
    EXPECT_EQ(Parse(Hex(hex), info), E_FAIL) << hex;
  }
}

TEST(ParseUdh, MalformedHeaderWritesNoTraceLine) {
  testsupport::DebugCapture capture;
  UdhInfo info;
  EXPECT_EQ(Parse(Hex("05 04 13 88 C3"), info), E_FAIL);
  EXPECT_EQ(Parse(Hex("24 7F 00"), info), E_FAIL);
  EXPECT_EQ(capture.Text(), "");
}

TEST(ParseUdh, FailureKeepsWhatTheEarlierElementsGave) {
  UdhInfo info;
  EXPECT_EQ(Parse(Hex("05 04 13 88 C3 50 00 04 2A 02 01 00"), info), E_FAIL);
  ExpectFields(info, {5000, 50000, 0, 0, 0, 0}, "port then bad concatenation");
}

TEST(ParseUdh, NothingBeyondTheGivenLengthIsRead) {
  // The bytes after the given length would complete the element.
  const std::vector<BYTE> buffer = Hex("05 04 13 88 C3 50");
  UdhInfo info;
  EXPECT_EQ(ParseUdh(buffer.data(), 5, &info), E_FAIL);
  EXPECT_EQ(info.m_nDstPort, -1);
  EXPECT_EQ(ParseUdh(buffer.data(), 6, &info), S_OK);
  EXPECT_EQ(info.m_nDstPort, 5000);
}

TEST(ParseUdh, MissingBytesOrLengthBelowOneAreInvalidArguments) {
  const BYTE header[] = {0x05, 0x04, 0x13, 0x88, 0xC3, 0x50};
  UdhInfo info;
  info.m_nDstPort = 7;
  info.m_cSeqNum = 9;
  EXPECT_EQ(ParseUdh(header, 0, &info), E_INVALIDARG);
  ExpectFields(info, {}, "length 0 resets the outputs");
  EXPECT_EQ(ParseUdh(header, -6, &info), E_INVALIDARG);
  EXPECT_EQ(ParseUdh(nullptr, 6, &info), E_INVALIDARG);
  EXPECT_EQ(ParseUdh(header, 6, nullptr), E_INVALIDARG);
}

TEST(ParseUdh, OutputsStartFromTheirInitialValues) {
  UdhInfo info;
  info.m_nDstPort = 1;
  info.m_nSrcPort = 2;
  info.m_wRefNum = 3;
  info.m_cRefNumBits = 8;
  info.m_cMaxNum = 4;
  info.m_cSeqNum = 5;
  EXPECT_EQ(Parse(Hex("24 00"), info), S_OK);
  ExpectFields(info, {}, "an element of another kind only");
}

}  // namespace
