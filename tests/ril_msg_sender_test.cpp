// The RIL route of the sending side against a radio of the test's own: the
// exact bytes of each segment's record at its offsets, the segment cut and
// the concatenation reference, the national address type and its flip, the
// result callback's matching, the bounded wait, and registration over the 15
// port indexes.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/RilMsgSender.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<BYTE>;

// What the radio does with one send.
struct Answer {
  enum Kind { kOk, kError, kRefuse, kSilent, kForeignThenOk } kind = kOk;
  DWORD dwWord = 0;  // kError: the error word; kRefuse: the refusal
};

// A radio for one test: registrations refused as told, every send's block
// kept, answers delivered on a thread of its own (so that an answer may come
// before RIL_SendMsg has returned, as the platform's may).
class FakeRadio {
 public:
  FakeRadio() { s_pRadio = this; }
  ~FakeRadio() {
    JoinAnswers();
    s_pRadio = nullptr;
  }

  RilSendCalls Calls() const { return {&Initialize, &SendMsg, &Deinitialize}; }

  int m_nRefuseRegistrations = 0;
  HRESULT m_hrRegistrationRefusal = RIL_E_OPNOTALLOWED;
  std::deque<Answer> m_answers;  // one per send; kOk when empty
  std::vector<DWORD> m_indexes;  // the index of each RIL_Initialize
  std::vector<Bytes> m_blocks;   // each RIL_SendMsg's block
  bool m_bDeinitialized = false;
  std::vector<HRESULT> m_lateIds;  // commands answered kSilent

  // Answers a command the sender gave up on, as a late radio would.
  void AnswerLate(HRESULT hrCmdId) {
    DWORD dwWord = 0x55;
    m_threads.emplace_back([this, hrCmdId, dwWord] { m_pfnResult(RIL_RESULT_OK, hrCmdId, &dwWord, 4, m_dwParam); });
    JoinAnswers();
  }

 private:
  static HRESULT Initialize(DWORD dwIndex, RILRESULTCALLBACK pfnResult, RILNOTIFYCALLBACK pfnNotify, DWORD,
                            std::uintptr_t dwParam, HRIL* lphRil) {
    FakeRadio& radio = *s_pRadio;
    radio.m_indexes.push_back(dwIndex);
    EXPECT_EQ(pfnNotify, nullptr);
    if (radio.m_nRefuseRegistrations > 0) {
      --radio.m_nRefuseRegistrations;
      return radio.m_hrRegistrationRefusal - static_cast<HRESULT>(dwIndex);
    }
    radio.m_pfnResult = pfnResult;
    radio.m_dwParam = dwParam;
    *lphRil = reinterpret_cast<HRIL>(&radio);
    return S_OK;
  }

  static HRESULT SendMsg(HRIL hRil, const void* lpBlock, DWORD cbBlock) {
    FakeRadio& radio = *s_pRadio;
    EXPECT_EQ(hRil, reinterpret_cast<HRIL>(&radio));
    EXPECT_EQ(cbBlock, RIL_SENDMSG_BLOCK_SIZE);
    const auto* p = static_cast<const BYTE*>(lpBlock);
    radio.m_blocks.emplace_back(p, p + cbBlock);
    Answer answer;
    if (!radio.m_answers.empty()) {
      answer = radio.m_answers.front();
      radio.m_answers.pop_front();
    }
    if (answer.kind == Answer::kRefuse) return static_cast<HRESULT>(answer.dwWord);
    const HRESULT hrId = radio.m_nextId++;
    if (answer.kind == Answer::kSilent) {
      radio.m_lateIds.push_back(hrId);
      return hrId;
    }
    radio.JoinAnswers();
    radio.m_threads.emplace_back([&radio, hrId, answer] {
      DWORD dwWord = answer.dwWord;
      if (answer.kind == Answer::kForeignThenOk) {
        DWORD dwError = 0x81000448;
        radio.m_pfnResult(RIL_RESULT_ERROR, hrId + 1000, &dwError, 4, radio.m_dwParam);
        radio.m_pfnResult(RIL_RESULT_ERROR, hrId, &dwError, 4, 0);  // no sender
      }
      const DWORD dwCode = answer.kind == Answer::kError ? RIL_RESULT_ERROR : RIL_RESULT_OK;
      radio.m_pfnResult(dwCode, hrId, &dwWord, 4, radio.m_dwParam);
    });
    return hrId;
  }

  static HRESULT Deinitialize(HRIL hRil) {
    EXPECT_EQ(hRil, reinterpret_cast<HRIL>(s_pRadio));
    s_pRadio->JoinAnswers();
    s_pRadio->m_bDeinitialized = true;
    return S_OK;
  }

  void JoinAnswers() {
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }

  static inline FakeRadio* s_pRadio = nullptr;
  RILRESULTCALLBACK m_pfnResult = nullptr;
  std::uintptr_t m_dwParam = 0;
  HRESULT m_nextId = 1;
  std::vector<std::thread> m_threads;
};

// A field of the record in a kept block (the record follows the 4-byte tag).
DWORD Word(const Bytes& block, std::size_t nOffset) {
  DWORD dw = 0;
  std::memcpy(&dw, block.data() + 4 + nOffset, sizeof dw);
  return dw;
}

Bytes Range(const Bytes& block, std::size_t nOffset, std::size_t nCount) {
  return Bytes(block.begin() + 4 + nOffset, block.begin() + 4 + nOffset + nCount);
}

std::u16string Address(const Bytes& block) {
  std::u16string text;
  for (std::size_t i = 0;; i += 2) {
    const auto unit = static_cast<char16_t>(block[4 + 560 + i] | (block[4 + 560 + i + 1] << 8));
    if (unit == 0) return text;
    text.push_back(unit);
  }
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Pattern(int nSize) {
  Bytes bytes(static_cast<std::size_t>(nSize));
  for (int i = 0; i < nSize; ++i) bytes[i] = static_cast<BYTE>(i * 7 + 1);
  return bytes;
}

class RilMsgSenderTest : public ::testing::Test {
 protected:
  HRESULT SendBinary(RilMsgSender& sender, const std::u16string& strAddress, const Bytes& data, INT nPort = -1) {
    return sender.SendMsg(strAddress, nPort, true, static_cast<INT>(data.size()), data.data(), nullptr);
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  FakeRadio m_radio;
};

TEST_F(RilMsgSenderTest, HundredOctetsWithoutPortAreOneRecordWithoutHeader) {
  RilMsgSender sender(m_radio.Calls());
  const Bytes data = Pattern(100);
  EXPECT_EQ(SendBinary(sender, u"+4471234567", data), S_OK);
  ASSERT_EQ(m_radio.m_blocks.size(), 1u);
  const Bytes& block = m_radio.m_blocks[0];
  ASSERT_EQ(block.size(), 2760u);
  DWORD dwTag = 0;
  std::memcpy(&dwTag, block.data(), 4);
  EXPECT_EQ(dwTag, 3550u);

  const struct {
    std::size_t nOffset;
    DWORD dwValue;
  } words[] = {
      {0, 2756}, {4, 0x0980CA26}, {536, 0x00020001}, {540, 0},  {544, 528}, {548, 7},    {552, 1},
      {556, 1},  {1072, 1},       {1076, 32},        {1080, 9}, {1084, 1},  {1088, 0},   {1092, 0},
      {1096, 2}, {1100, 0},       {1104, 0},         {1108, 0}, {1128, 0},  {1132, 100},
  };
  for (const auto& w : words) EXPECT_EQ(Word(block, w.nOffset), w.dwValue) << "offset " << w.nOffset;
  EXPECT_EQ(Range(block, 8, 528), Bytes(528, 0));
  EXPECT_EQ(Address(block), u"+4471234567");
  EXPECT_EQ(Range(block, 1112, 16), Bytes(16, 0));
  EXPECT_EQ(Range(block, 1136, 256), Bytes(256, 0));
  EXPECT_EQ(Range(block, 1392, 100), data);
  EXPECT_EQ(Range(block, 1492, 2756 - 1492), Bytes(2756 - 1492, 0));

  EXPECT_TRUE(m_log.Contains("[ERROR][RilMsgSender::ResultCallback]dwCode== RIL_RESULT_OK, sentResult=00000000\n"));
  EXPECT_TRUE(m_log.Contains("[ERROR][RilMsgSender::SendMsg]RIL_SendMsg(curSeg=1) succeeded, hr=00000000\n"));
}

// Three hundred octets go in 134and 134and 32with the next reference after.
TEST_F(RilMsgSenderTest, ThreeHundredOctetsIn134And134And32) {
  RilMsgSender sender(m_radio.Calls());
  const Bytes data = Pattern(300);
  EXPECT_EQ(SendBinary(sender, u"+4471234567", data), S_OK);
  ASSERT_EQ(m_radio.m_blocks.size(), 3u);
  const std::size_t sizes[] = {134, 134, 32};
  std::size_t nSent = 0;
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s + 1);
    const Bytes& block = m_radio.m_blocks[s];
    EXPECT_EQ(Word(block, 4), 0x0D80CA26u);
    EXPECT_EQ(Word(block, 540), 4u);
    EXPECT_EQ(Word(block, 1128), 5u);
    EXPECT_EQ(Word(block, 1132), sizes[s]);
    EXPECT_EQ(Range(block, 1136, 6), (Bytes{0x00, 0x03, 0x01, 0x03, static_cast<BYTE>(s + 1), 0x00}));
    EXPECT_EQ(Range(block, 1392, sizes[s]), Bytes(data.begin() + nSent, data.begin() + nSent + sizes[s]));
    nSent += sizes[s];
  }

  EXPECT_EQ(SendBinary(sender, u"+4471234567", Pattern(141)), S_OK);
  ASSERT_EQ(m_radio.m_blocks.size(), 5u);
  EXPECT_EQ(Range(m_radio.m_blocks[3], 1136, 5), (Bytes{0x00, 0x03, 0x02, 0x02, 0x01}));
  EXPECT_EQ(Range(m_radio.m_blocks[4], 1136, 5), (Bytes{0x00, 0x03, 0x02, 0x02, 0x02}));
}

TEST_F(RilMsgSenderTest, TextsAreEncodedAsTheirPlanSays) {
  const struct {
    const char* name;
    std::u16string text;
    INT nPort;
    DWORD dwAlphabet;
    Bytes header;
    DWORD cchMsgLength;
    Bytes body;
  } cases[] = {
      {"GSM to a port", u"Hi", 5000, 1, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}, 2, {0xC8, 0x34}},
      {"GSM with the euro sign", u"\u20AC", -1, 1, {}, 2, {0x9B, 0x32}},
      {"UCS-2", u"\u4E2Da", -1, 3, {}, 2, {0x4E, 0x2D, 0x00, 0x61}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_radio.m_blocks.clear();
    RilMsgSender sender(m_radio.Calls());
    ASSERT_EQ(sender.SendMsg(u"+1", c.nPort, false, static_cast<INT>(c.text.size()), nullptr, c.text.data()), S_OK);
    ASSERT_EQ(m_radio.m_blocks.size(), 1u);
    const Bytes& block = m_radio.m_blocks[0];
    EXPECT_EQ(Word(block, 1096), c.dwAlphabet);
    EXPECT_EQ(Word(block, 1128), c.header.size());
    EXPECT_EQ(Range(block, 1136, c.header.size()), c.header);
    EXPECT_EQ(Word(block, 1132), c.cchMsgLength);
    EXPECT_EQ(Range(block, 1392, c.body.size() + 1), Cat(c.body, Bytes{0}));
  }
}

TEST_F(RilMsgSenderTest, NationalAddressFlipsItsTypeAfterAFailure) {
  RilMsgSender sender(m_radio.Calls());
  m_radio.m_answers = {{Answer::kError, 0x81000448}, {Answer::kOk}};
  EXPECT_EQ(SendBinary(sender, u"0401234567", Pattern(10)), RIL_E_NETWKTEMPFAILURE);
  EXPECT_EQ(SendBinary(sender, u"0401234567", Pattern(10)), S_OK);
  ASSERT_EQ(m_radio.m_blocks.size(), 2u);
  EXPECT_EQ(Word(m_radio.m_blocks[0], 552), 0u);
  EXPECT_EQ(Word(m_radio.m_blocks[1], 552), 2u);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][RilMsgSender::ResultCallback]dwCode== RIL_RESULT_ERROR, sentResult=81000448, "
            "RIL_E_NETWKTEMPFAILURE=81000448\n"
            "[ERROR][RilMsgSender::SendMsg]RIL_SendMsg(curSeg=1) failed, hr=81000448\n"
            "[ERROR][RilMsgSender::SendMsg]RIL_SendMsg() failed in national region, need to be retried. "
            "m_nationalNumCtrl(1)\n"
            "[ERROR][RilMsgSender::ResultCallback]dwCode== RIL_RESULT_OK, sentResult=00000000\n"
            "[ERROR][RilMsgSender::SendMsg]RIL_SendMsg(curSeg=1) succeeded, hr=00000000\n");

  // Addresses with "+" are international whatever the flag; others follow it.
  EXPECT_EQ(SendBinary(sender, u"+4471234567", Pattern(1)), S_OK);
  EXPECT_EQ(SendBinary(sender, u"4471234567", Pattern(1)), S_OK);
  EXPECT_EQ(Word(m_radio.m_blocks[2], 552), 1u);
  EXPECT_EQ(Word(m_radio.m_blocks[3], 552), 2u);
}

TEST_F(RilMsgSenderTest, ErrorForTheSecondOfThreeSegmentsStopsTheMessage) {
  RilMsgSender sender(m_radio.Calls());
  m_radio.m_answers = {{Answer::kOk}, {Answer::kError, 0x81000448}};
  EXPECT_EQ(SendBinary(sender, u"+4471234567", Pattern(300)), RIL_E_NETWKTEMPFAILURE);
  EXPECT_EQ(m_radio.m_blocks.size(), 2u);
  EXPECT_TRUE(m_log.Contains("[ERROR][RilMsgSender::SendMsg]RIL_SendMsg(curSeg=2) failed, hr=81000448\n"));
  EXPECT_FALSE(m_log.Contains("national region"));
}

TEST_F(RilMsgSenderTest, RefusedSendStopsTheMessageAndFlipsANationalAddress) {
  RilMsgSender sender(m_radio.Calls());
  m_radio.m_answers = {{Answer::kOk}, {Answer::kRefuse, 0x81000014}};
  EXPECT_EQ(SendBinary(sender, u"0401234567", Pattern(300)), static_cast<HRESULT>(0x81000014));
  EXPECT_EQ(m_radio.m_blocks.size(), 2u);
  EXPECT_TRUE(
      m_log.Contains("[ERROR][RilMsgSender::SendMsg]RIL_SendMsg() failed, hr = 0x81000014\n"
                     "[ERROR][RilMsgSender::SendMsg]RIL_SendMsg() failed in national region, need to be "
                     "retried. m_nationalNumCtrl(1)\n"));
}

TEST_F(RilMsgSenderTest, ForeignCommandIdsChangeNothing) {
  RilMsgSender sender(m_radio.Calls());
  m_radio.m_answers = {{Answer::kForeignThenOk}};
  EXPECT_EQ(SendBinary(sender, u"+4471234567", Pattern(10)), S_OK);
  EXPECT_FALSE(m_log.Contains("RIL_RESULT_ERROR"));
}

// A radio that never answers fails the segment and its late answer is ignored.
TEST_F(RilMsgSenderTest, SilentRadioFailsTheSegment) {
  RilMsgSender sender(m_radio.Calls(), 50);
  m_radio.m_answers = {{Answer::kSilent}};
  EXPECT_EQ(SendBinary(sender, u"+4471234567", Pattern(300)), static_cast<HRESULT>(0x800705B4));
  EXPECT_EQ(m_radio.m_blocks.size(), 1u);
  EXPECT_TRUE(
      m_log.Contains("[ERROR][RilMsgSender::SendMsg]RIL_SendMsg(curSeg=1) got no result within 50 ms, "
                     "hr=800705B4\n"
                     "[ERROR][RilMsgSender::SendMsg]RIL_SendMsg(curSeg=1) failed, hr=800705B4\n"));
  m_log.Clear();
  ASSERT_EQ(m_radio.m_lateIds.size(), 1u);
  m_radio.AnswerLate(m_radio.m_lateIds[0]);
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(RilMsgSenderTest, TooManySegmentsSendNothing) {
  RilMsgSender sender(m_radio.Calls());
  EXPECT_EQ(SendBinary(sender, u"+1", Pattern(134 * 255)), S_OK);
  m_radio.m_blocks.clear();
  EXPECT_EQ(SendBinary(sender, u"+1", Pattern(134 * 255 + 1)), static_cast<HRESULT>(0x82000100));
  EXPECT_TRUE(m_radio.m_blocks.empty());
}

TEST_F(RilMsgSenderTest, RegistrationTriesEveryIndexThenGivesUp) {
  m_radio.m_nRefuseRegistrations = 3;
  {
    RilMsgSender sender(m_radio.Calls());
    EXPECT_EQ(m_radio.m_indexes, (std::vector<DWORD>{1, 2, 3, 4}));
  }
  EXPECT_TRUE(m_radio.m_bDeinitialized);

  m_radio.m_indexes.clear();
  m_radio.m_bDeinitialized = false;
  m_radio.m_nRefuseRegistrations = 15;
  m_log.Clear();
  try {
    RilMsgSender sender(m_radio.Calls());
    ADD_FAILURE() << "registered";
  } catch (const IOException& e) {
    EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x81000704u - 15));
    EXPECT_EQ(e.getMessage(), u"RIL_Initialize failed");
  }
  EXPECT_EQ(m_radio.m_indexes.size(), 15u);
  EXPECT_FALSE(m_radio.m_bDeinitialized);
  std::string expected;
  for (int i = 1; i <= 15; ++i) {
    char szLine[128];
    std::snprintf(szLine, sizeof szLine,
                  "[ERROR][RilMsgSender::RilMsgSender]RIL_Initialize(%d) failed, hr=%08X, "
                  "RIL_E_OPNOTALLOWED=81000704\n",
                  i, 0x81000704u - static_cast<unsigned>(i));
    expected += szLine;
  }
  EXPECT_EQ(m_log.Text(), expected);
}

}  // namespace
