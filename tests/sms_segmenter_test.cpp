// Segmentation of outgoing messages: the plan for each alphabet and case,
// GSM texts with extension characters (two septets each), the user data
// header of a segment, and the text segmenter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/SmsSegmenter.h"
#include "tests/support/ExpectException.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/WString.h"

using testsupport::ExpectIOException;

namespace {

enum class Kind { Gsm, Binary, Ucs2 };

std::u16string TextOf(Kind kind, int nLength) {
  return std::u16string(static_cast<std::size_t>(nLength), kind == Kind::Ucs2 ? u'\u4E2D' : u'a');
}

SmsSegmentPlan Plan(const std::u16string& text, int nPort = -1, bool bBinary = false, bool bWideRef = false) {
  return PlanSegments(nPort, bBinary, static_cast<int>(text.size()), text.data(), bWideRef);
}

void ExpectPlan(const SmsSegmentPlan& plan, int nHeader, int nUnits, int nCount, int nAlphabet,
                const std::string& label) {
  EXPECT_EQ(plan.m_nHeaderLength, nHeader) << label;
  EXPECT_EQ(plan.m_nUnitsPerSegment, nUnits) << label;
  EXPECT_EQ(plan.m_nSegmentCount, nCount) << label;
  EXPECT_EQ(plan.m_nAlphabet, nAlphabet) << label;
}

// Cuts a text as a sender does.
std::vector<std::u16string> Segments(const std::u16string& text, const SmsSegmentPlan& plan) {
  SmsSegmenter segmenter(text.data(), static_cast<int>(text.size()), plan);
  std::vector<std::u16string> segments;
  for (int i = 0; i < plan.m_nSegmentCount; ++i) {
    std::u16string segment;
    segmenter.GetSegment(segment);
    segments.push_back(segment);
  }
  std::u16string after;
  segmenter.GetSegment(after);
  EXPECT_EQ(after, u"") << "a segment beyond the plan's count";
  return segments;
}

int SeptetsOf(std::u16string segment) {
  RefWString view(segment);
  ByteArray packed;
  int nSeptets = 0;
  Gsm7BitEncode(view, packed, nSeptets);
  return nSeptets;
}

// Every GSM segment within its budget, all of them together the text.
void ExpectGsmSegmentsFit(const std::u16string& text, const SmsSegmentPlan& plan) {
  ASSERT_EQ(plan.m_nAlphabet, SMS_ALPHABET_GSM7BIT);
  std::u16string joined;
  for (const std::u16string& segment : Segments(text, plan)) {
    EXPECT_FALSE(segment.empty());
    EXPECT_LE(SeptetsOf(segment), plan.m_nUnitsPerSegment);
    joined += segment;
  }
  EXPECT_EQ(joined, text);
}

TEST(PlanSegments, TableOfCases) {
  const struct {
    Kind kind;
    int nLength;
    int nPort;
    bool bWideRef;
    int nHeader, nUnits, nCount;
  } cases[] = {
      // GSM 7-bit
      {Kind::Gsm, 0, -1, false, 0, 160, 1},
      {Kind::Gsm, 0, 5000, false, 7, 152, 1},
      {Kind::Gsm, 1, -1, false, 0, 160, 1},
      {Kind::Gsm, 160, -1, false, 0, 160, 1},
      {Kind::Gsm, 161, -1, false, 6, 153, 2},
      {Kind::Gsm, 161, -1, true, 7, 152, 2},
      {Kind::Gsm, 306, -1, false, 6, 153, 2},
      {Kind::Gsm, 307, -1, false, 6, 153, 3},
      {Kind::Gsm, 152, 5000, false, 7, 152, 1},
      {Kind::Gsm, 153, 5000, false, 12, 146, 2},
      {Kind::Gsm, 153, 5000, true, 13, 145, 2},
      {Kind::Gsm, 300, 5000, false, 12, 146, 3},
      {Kind::Gsm, 160, 0, false, 12, 146, 2},  // port 0 is a port
      // 8-bit data
      {Kind::Binary, 0, -1, false, 0, 140, 1},
      {Kind::Binary, 140, -1, false, 0, 140, 1},
      {Kind::Binary, 141, -1, false, 6, 134, 2},
      {Kind::Binary, 141, -1, true, 7, 133, 2},
      {Kind::Binary, 133, 5000, false, 7, 133, 1},
      {Kind::Binary, 134, 5000, false, 12, 128, 2},
      {Kind::Binary, 134, 5000, true, 13, 127, 2},
      {Kind::Binary, 300, 5000, false, 12, 128, 3},
      // UCS-2
      {Kind::Ucs2, 1, -1, false, 0, 70, 1},
      {Kind::Ucs2, 1, 5000, false, 7, 66, 1},
      {Kind::Ucs2, 70, -1, false, 0, 70, 1},
      {Kind::Ucs2, 71, -1, false, 6, 67, 2},
      {Kind::Ucs2, 71, -1, true, 7, 66, 2},
      {Kind::Ucs2, 66, 5000, false, 7, 66, 1},
      {Kind::Ucs2, 67, 5000, false, 12, 64, 2},
      {Kind::Ucs2, 67, 5000, true, 13, 63, 2},
      {Kind::Ucs2, 300, 5000, false, 12, 64, 5},
  };
  for (const auto& c : cases) {
    const std::u16string text = TextOf(c.kind, c.nLength);
    const int nAlphabet = c.kind == Kind::Gsm      ? SMS_ALPHABET_GSM7BIT
                          : c.kind == Kind::Binary ? SMS_ALPHABET_8BIT
                                                   : SMS_ALPHABET_UCS2;
    const std::string label = std::to_string(static_cast<int>(c.kind)) + " length " + std::to_string(c.nLength) +
                              " port " + std::to_string(c.nPort) + (c.bWideRef ? " wide" : "");
    ExpectPlan(Plan(text, c.nPort, c.kind == Kind::Binary, c.bWideRef), c.nHeader, c.nUnits, c.nCount, nAlphabet,
               label);
  }
}

TEST(PlanSegments, OneUnitOutsideTheGsmAlphabetMakesTheTextUcs2) {
  std::u16string text = TextOf(Kind::Gsm, 69) + u"\u00E7";
  ExpectPlan(Plan(text), 0, 70, 1, SMS_ALPHABET_UCS2, "69 letters and a small c cedilla");
  text += u"b";
  ExpectPlan(Plan(text), 6, 67, 2, SMS_ALPHABET_UCS2, "71 units");
  // The form feed is in the extension table the SMS library sends, but not
  // in the daemon's codec: a text with one goes as UCS-2.
  ExpectPlan(Plan(u"a\fb"), 0, 70, 1, SMS_ALPHABET_UCS2, "a form feed");
}

TEST(PlanSegments, BinaryDataIsNeverLookedAtAsText) {
  ExpectPlan(PlanSegments(-1, true, 141, nullptr, false), 6, 134, 2, SMS_ALPHABET_8BIT, "no text pointer");
}

TEST(PlanSegments, NegativeLengthGivesAnEmptyPlan) {
  ExpectPlan(PlanSegments(5000, false, -1, u"abc", false), 0, 0, 0, 0, "length -1");
}

TEST(PlanSegments, ThreeHundredCharactersToAPortAre146And146And8) {
  const std::u16string text = TextOf(Kind::Gsm, 300);
  const SmsSegmentPlan plan = Plan(text, 5000);
  const std::vector<std::u16string> segments = Segments(text, plan);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].size(), 146u);
  EXPECT_EQ(segments[1].size(), 146u);
  EXPECT_EQ(segments[2].size(), 8u);
}

TEST(PlanSegments, ExtensionCharactersCountTwoSeptets) {
  const std::u16string euro = u"\u20AC";
  const struct {
    std::u16string text;
    int nPort;
    int nHeader, nUnits, nCount;
  } cases[] = {
      {TextOf(Kind::Gsm, 159) + euro, -1, 6, 153, 2},  // 161 septets
      {TextOf(Kind::Gsm, 158) + euro, -1, 0, 160, 1},  // 160 septets
      {TextOf(Kind::Gsm, 151) + euro, 5000, 12, 146, 2},
      {TextOf(Kind::Gsm, 150) + euro, 5000, 7, 152, 1},
      {std::u16string(80, u'\u20AC'), -1, 0, 160, 1},
      {std::u16string(81, u'\u20AC'), -1, 6, 153, 2},  // 76 characters a segment
      {std::u16string(1000, u'{'), -1, 6, 153, 14},
      {std::u16string(1000, u'|'), 5000, 12, 146, 14},  // 73 characters a segment
  };
  for (const auto& c : cases) {
    const SmsSegmentPlan plan = Plan(c.text, c.nPort);
    const std::string label = "length " + std::to_string(c.text.size()) + " port " + std::to_string(c.nPort);
    ExpectPlan(plan, c.nHeader, c.nUnits, c.nCount, SMS_ALPHABET_GSM7BIT, label);
    ExpectGsmSegmentsFit(c.text, plan);
  }
}

TEST(PlanSegments, TextOf153WithTwentyExtensionCharactersStaysWithinTheBudget) {
  // 19 extension characters, 114 letters, then one extension character
  // whose two septets would be the 153rd and 154th, then 19 letters.
  const std::u16string text = std::u16string(19, u'[') + TextOf(Kind::Gsm, 114) + u"\u20AC" + TextOf(Kind::Gsm, 19);
  ASSERT_EQ(text.size(), 153u);
  const SmsSegmentPlan plan = Plan(text);
  ExpectPlan(plan, 6, 153, 2, SMS_ALPHABET_GSM7BIT, "173 septets");
  const std::vector<std::u16string> segments = Segments(text, plan);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(SeptetsOf(segments[0]), 152);  // the euro sign moved to the second segment whole
  // append() rather than a literal + std::u16string, on which GCC 12 at -O3 warns falsely (-Wrestrict).
  EXPECT_EQ(segments[1], std::u16string(u"\u20AC").append(TextOf(Kind::Gsm, 19)));
  ExpectGsmSegmentsFit(text, plan);
}

TEST(BuildUserDataHeader, Elements) {
  const struct {
    int nDstPort;
    std::uint16_t wSrcPort;
    std::uint16_t wRef;
    std::uint8_t cBits;
    int nCount;
    std::vector<BYTE> bytes;
    int nSeqOffset;
  } cases[] = {
      {5000, 0, 0x2A, 8, 1, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}, -1},
      {5000, 0, 0x2A, 8, 2, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0x2A, 0x02, 0x00}, 10},
      {5000, 0xC350, 0, 8, 0, {0x05, 0x04, 0x13, 0x88, 0xC3, 0x50}, -1},
      {-1, 0, 0x12, 8, 2, {0x00, 0x03, 0x12, 0x02, 0x00}, 4},
      {-1, 0, 0x1234, 16, 3, {0x08, 0x04, 0x12, 0x34, 0x03, 0x00}, 5},
      {-1, 0, 0x1FF, 8, 2, {0x00, 0x03, 0xFF, 0x02, 0x00}, 4},          // low 8 bits of the reference
      {0x12345, 0, 0, 8, 1, {0x05, 0x04, 0x23, 0x45, 0x00, 0x00}, -1},  // low 16 bits of the port
      {-1, 0, 0, 8, 1, {}, -1},
  };
  for (const auto& c : cases) {
    BYTE buffer[140];
    int nSeqOffset = 99;
    int cbHeader = 99;
    BuildUserDataHeader(buffer, sizeof(buffer), c.nDstPort, c.wSrcPort, c.wRef, c.cBits, c.nCount, &nSeqOffset,
                        &cbHeader);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + cbHeader), c.bytes) << c.nDstPort << " " << c.nCount;
    EXPECT_EQ(nSeqOffset, c.nSeqOffset) << c.nDstPort << " " << c.nCount;
  }
}

TEST(BuildUserDataHeader, LengthMatchesThePlanWithoutTheLengthOctet) {
  for (int nPort : {-1, 5000}) {
    for (int nLength : {10, 200}) {
      for (bool bWide : {false, true}) {
        const SmsSegmentPlan plan = Plan(TextOf(Kind::Gsm, nLength), nPort, false, bWide);
        BYTE buffer[256];
        int nSeqOffset = 0;
        int cbHeader = 0;
        BuildUserDataHeader(buffer, sizeof(buffer), nPort, 0, 7, bWide ? 16 : 8, plan.m_nSegmentCount, &nSeqOffset,
                            &cbHeader);
        EXPECT_EQ(plan.m_nHeaderLength, cbHeader == 0 ? 0 : cbHeader + 1) << nPort << " " << nLength << bWide;
      }
    }
  }
}

TEST(BuildUserDataHeader, WritingPastTheCapacityThrows) {
  BYTE buffer[16];
  int nSeqOffset = 0;
  int cbHeader = 0;
  ExpectIOException([&] { BuildUserDataHeader(buffer, 8, 5000, 0, 1, 8, 2, &nSeqOffset, &cbHeader); }, 8,
                    u"not enough memory");
}

TEST(SmsSegmenter, GetSegmentWithCountsAndAfterTheEnd) {
  const std::u16string text = u"abcdefghij";
  SmsSegmentPlan plan = Plan(text);
  plan.m_nUnitsPerSegment = 4;
  SmsSegmenter segmenter(text.data(), static_cast<int>(text.size()), plan);
  std::u16string segment = u"old";
  segmenter.GetSegment(segment);
  EXPECT_EQ(segment, u"abcd");
  segmenter.GetSegment(segment, 0);
  EXPECT_EQ(segment, u"");
  segmenter.GetSegment(segment, 5);
  EXPECT_EQ(segment, u"efghi");
  segmenter.GetSegment(segment);
  EXPECT_EQ(segment, u"j");
  EXPECT_EQ(segmenter.GetPosition(), 10);
  segmenter.GetSegment(segment);
  EXPECT_EQ(segment, u"");
  EXPECT_EQ(segmenter.GetPosition(), 10);
}

TEST(SmsSegmenter, Ucs2TextIsCutByUnits) {
  // append(): see TextOf153WithTwentyExtensionCharactersStaysWithinTheBudget.
  const std::u16string text = std::u16string(u"{").append(TextOf(Kind::Ucs2, 70));  // the brace is one unit in UCS-2
  const SmsSegmentPlan plan = Plan(text);
  ASSERT_EQ(plan.m_nAlphabet, SMS_ALPHABET_UCS2);
  const std::vector<std::u16string> segments = Segments(text, plan);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].size(), 67u);
  EXPECT_EQ(segments[1].size(), 4u);
}

TEST(SmsSegmenter, GsmCountIsInSeptetsAndNeverSplitsAnEscape) {
  const std::u16string text = u"a\u20ACb";
  const SmsSegmentPlan plan = Plan(text);
  SmsSegmenter segmenter(text.data(), static_cast<int>(text.size()), plan);
  std::u16string segment;
  segmenter.GetSegment(segment, 2);
  EXPECT_EQ(segment, u"a");  // the euro sign needs two septets, one is left
  segmenter.GetSegment(segment, 2);
  EXPECT_EQ(segment, u"\u20AC");
  segmenter.GetSegment(segment, 2);
  EXPECT_EQ(segment, u"b");
}

TEST(SmsSegmenter, ZeroInAGsmTextIsHandedOutAsASpace) {
  const std::u16string gsm = std::u16string(u"a") + u'\0' + u"b";
  const SmsSegmentPlan gsmPlan = Plan(gsm);
  ASSERT_EQ(gsmPlan.m_nAlphabet, SMS_ALPHABET_GSM7BIT);
  EXPECT_EQ(Segments(gsm, gsmPlan), (std::vector<std::u16string>{u"a b"}));

  const std::u16string ucs2 = gsm + u"\u4E2D";
  const SmsSegmentPlan ucs2Plan = Plan(ucs2);
  ASSERT_EQ(ucs2Plan.m_nAlphabet, SMS_ALPHABET_UCS2);
  EXPECT_EQ(Segments(ucs2, ucs2Plan), (std::vector<std::u16string>{ucs2}));
}

TEST(SmsSegmenter, EmptyAndNegativeLengthsGiveEmptySegments) {
  const SmsSegmentPlan plan = Plan(u"");
  for (int nLength : {0, -5}) {
    SmsSegmenter segmenter(u"abc", nLength, plan);
    std::u16string segment = u"x";
    segmenter.GetSegment(segment);
    EXPECT_EQ(segment, u"");
    EXPECT_EQ(segmenter.GetPosition(), 0);
  }
}

}  // namespace
