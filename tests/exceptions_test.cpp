// The exception family (codes, conversions, messages, kinds) and TraceLine
// (the shape of its line and message, and that it is written also while an
// exception unwinds).
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <climits>
#include <exception>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/TraceLogFile.h"
#include "platform/errors.h"
#include "tests/support/TestSupport.h"

using testsupport::DebugCapture;
using testsupport::TempDevice;
using testsupport::ToUtf8;

// The platform reads call stacks with backtrace(); a test defines its own so
// that it can make the query come back empty. Every other call goes to the
// system's.
namespace {
std::atomic<bool> g_bFailBacktrace{false};
}

extern "C" int backtrace(void** buffer, int size) {
  if (g_bFailBacktrace.load()) return 0;
  using BacktraceFn = int (*)(void**, int);
  static BacktraceFn pReal = reinterpret_cast<BacktraceFn>(dlsym(RTLD_NEXT, "backtrace"));
  return pReal != nullptr ? pReal(buffer, size) : 0;
}

namespace {

// ---- HresultException and its kinds ----------------------------------------

static_assert(!std::is_base_of_v<std::exception, HresultException>);
static_assert(!std::is_base_of_v<std::exception, CppException>);
static_assert(std::is_base_of_v<IOException, EOFException>);
static_assert(std::is_base_of_v<HresultException, IOException>);
static_assert(std::is_base_of_v<HresultException, IllegalArgumentException>);

struct SystemCodeCase {
  long long llSystemCode;
  HRESULT hrExpected;
};

class SystemErrorConversion : public ::testing::TestWithParam<SystemCodeCase> {};

TEST_P(SystemErrorConversion, ConvertsAsWin32ErrorsToHresults) {
  const SystemCodeCase& c = GetParam();
  IOException e(u"msg", SystemErrorCode(c.llSystemCode));
  EXPECT_EQ(static_cast<std::uint32_t>(e.m_hr), static_cast<std::uint32_t>(c.hrExpected));
  EXPECT_EQ(e.getMessage(), u"msg");
}

INSTANTIATE_TEST_SUITE_P(Codes, SystemErrorConversion,
                         ::testing::Values(SystemCodeCase{2, static_cast<HRESULT>(0x80070002u)}, SystemCodeCase{0, 0},
                                           SystemCodeCase{-2147467259LL, static_cast<HRESULT>(0x80004005u)},
                                           // An HRESULT that arrives as an unsigned 32-bit error word stays what it is.
                                           SystemCodeCase{0x80004005LL, static_cast<HRESULT>(0x80004005u)},
                                           SystemCodeCase{10054, static_cast<HRESULT>(0x80072746u)},
                                           SystemCodeCase{0x12345, static_cast<HRESULT>(0x80072345u)},
                                           SystemCodeCase{-5, -5}));

TEST(HresultException, KeepsACodeGivenAsHresultUnchanged) {
  IOException e(u"buffer overflow", static_cast<HRESULT>(111));
  EXPECT_EQ(e.m_hr, 111);
  EXPECT_EQ(e.getMessage(), u"buffer overflow");
  HresultException h(u"exceeded", static_cast<HRESULT>(534));
  EXPECT_EQ(h.m_hr, 534);
}

TEST(HresultException, IsCaughtByItsKindsAndCopiedWhenThrown) {
  try {
    throw EOFException(u"end", SystemErrorCode(38));
  } catch (const IOException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.m_hr), 0x80070026u);
    const HresultException& base = e;
    EXPECT_EQ(base.getMessage(), u"end");
  }
  try {
    throw IllegalArgumentException(u"bad", E_INVALIDARG);
  } catch (const IOException&) {
    FAIL() << "an IllegalArgumentException is not an IOException";
  } catch (const HresultException& e) {
    HresultException copy(e);
    EXPECT_EQ(copy.m_hr, E_INVALIDARG);
    EXPECT_EQ(copy.getMessage(), u"bad");
  }
}

TEST(HresultException, IsNotCaughtByAStandardExceptionHandler) {
  bool bCaughtAsStd = false, bCaughtOwn = false;
  try {
    try {
      throw IOException(u"x", E_FAIL);
    } catch (const std::exception&) {
      bCaughtAsStd = true;
    }
  } catch (const HresultException&) {
    bCaughtOwn = true;
  }
  EXPECT_FALSE(bCaughtAsStd);
  EXPECT_TRUE(bCaughtOwn);
}

// ---- CppException ----------------------------------------------------------

TEST(CppException, CapturesTheCallersStackAndCopiesIt) {
  TempDevice device;
  DebugCapture capture;
  CppException e(u"oops");
  EXPECT_EQ(e.getMessage(), u"oops");
  EXPECT_GT(e.GetFrames().size(), 0u);
  EXPECT_LE(e.GetFrames().size(), 32u);
  EXPECT_NE(e.GetFrames()[0].dwReturnAddr, 0u);
  CppException copy(e);
  EXPECT_EQ(copy.getMessage(), u"oops");
  ASSERT_EQ(copy.GetFrames().size(), e.GetFrames().size());
  EXPECT_EQ(copy.GetFrames()[0].dwReturnAddr, e.GetFrames()[0].dwReturnAddr);
  EXPECT_FALSE(capture.Contains("GetThreadCallStack"));
}

TEST(CppException, WithoutFramesLogsOneLineAndIsStillComplete) {
  TempDevice device;
  DebugCapture capture;
  g_bFailBacktrace = true;
  CppException e(u"no stack");
  g_bFailBacktrace = false;
  EXPECT_EQ(e.getMessage(), u"no stack");
  EXPECT_TRUE(e.GetFrames().empty());
  EXPECT_EQ(capture.Count("\n"), 1u) << capture.Text();
  EXPECT_EQ(capture.Text(), "[ERROR][CppException::CppException]GetThreadCallStack() failed, err=0\n");
}

// ---- TraceLine -------------------------------------------------------------

class TraceLineTest : public ::testing::Test {
 protected:
  ~TraceLineTest() override { TraceLog_Uninit(); }

  TempDevice m_device;
  DebugCapture m_capture;
};

TEST_F(TraceLineTest, ComposesTagNameAndPiecesAndWritesOneLine) {
  {
    TraceLine line(TRACE_LEVEL_ERROR, "FileOutputStream::Write");
    line << u"\\OstridDaemon.log.txt" << ", WriteFile() failed, "
         << "err"
         << "=" << static_cast<std::uint32_t>(112);
    EXPECT_EQ(line.GetMessage(), u"[FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=112");
    EXPECT_TRUE(m_capture.Lines().empty()) << "nothing is written before the line is destroyed";
  }
  EXPECT_EQ(m_capture.Text(), "[ERROR][FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=112\n");
}

TEST_F(TraceLineTest, NullFunctionNameGivesNoBrackets) {
  std::u16string strMessage;
  {
    TraceLine line(TRACE_LEVEL_ERROR, nullptr);
    line << "plain text";
    strMessage = line.GetMessage();
  }
  EXPECT_EQ(strMessage, u"plain text");
  EXPECT_EQ(m_capture.Text(), "[ERROR]plain text\n");
}

struct PieceCase {
  const char* pszName;
  void (*append)(TraceLine&);
  const char16_t* pszExpected;
};

class TraceLinePieces : public TraceLineTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(TraceLinePieces, AppendsEachKindOfPiece) {
  std::u16string strMessage;
  {
    TraceLine line(TRACE_LEVEL_ERROR, nullptr);
    GetParam().append(line);
    strMessage = line.GetMessage();
  }
  EXPECT_EQ(strMessage, GetParam().pszExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, TraceLinePieces,
    ::testing::Values(
        PieceCase{"Handle28", [](TraceLine& l) { l << TraceHex(28u); }, u"0x0000001C"},
        PieceCase{"HandleMax", [](TraceLine& l) { l << TraceHex(0xFFFFFFFFu); }, u"0xFFFFFFFF"},
        PieceCase{"HandleZero", [](TraceLine& l) { l << TraceHex(0u); }, u"0x00000000"},
        PieceCase{"SignedNegative", [](TraceLine& l) { l << static_cast<std::int32_t>(-5); }, u"-5"},
        PieceCase{"SignedMin", [](TraceLine& l) { l << static_cast<std::int32_t>(INT_MIN); }, u"-2147483648"},
        PieceCase{"UnsignedMax", [](TraceLine& l) { l << static_cast<std::uint32_t>(4294967295u); }, u"4294967295"},
        PieceCase{"NullNarrow", [](TraceLine& l) { l << static_cast<const char*>(nullptr); }, u"(null)"},
        PieceCase{"NullWide", [](TraceLine& l) { l << static_cast<const WCHAR*>(nullptr); }, u"(null)"},
        PieceCase{"NarrowWidenedBytewise", [](TraceLine& l) { l << std::string("A\xE9"); }, u"A\u00E9"},
        PieceCase{"Wide", [](TraceLine& l) { l << std::u16string(u"\u20AC x"); }, u"\u20AC x"}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.pszName); });

struct LevelCase {
  int nLevel;
  const char* pszLine;
  const char16_t* pszMessage;
};

class TraceLineLevels : public TraceLineTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(TraceLineLevels, TagAndMessageFollowTheLevel) {
  std::u16string strMessage;
  {
    TraceLine line(GetParam().nLevel, "F");
    line << "text";
    strMessage = line.GetMessage();
  }
  EXPECT_EQ(m_capture.Text(), GetParam().pszLine);
  EXPECT_EQ(strMessage, GetParam().pszMessage);
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceLineLevels,
                         ::testing::Values(LevelCase{TRACE_LEVEL_ERROR, "[ERROR][F]text\n", u"[F]text"},
                                           LevelCase{TRACE_LEVEL_WARN, "[WARN][F]text\n", u"[F]text"},
                                           LevelCase{TRACE_LEVEL_INFO, "[INFO][F]text\n", u"[F]text"},
                                           // No tag: the message is the whole text.
                                           LevelCase{5, "[F]text\n", u"[F]text"},
                                           LevelCase{-1, "[F]text\n", u"[F]text"}));

TEST_F(TraceLineTest, CutsTheLineAtAZeroUnit) {
  {
    TraceLine line(TRACE_LEVEL_ERROR, "F");
    line << std::u16string(u"before\0after", 12);
  }
  EXPECT_EQ(m_capture.Text(), "[ERROR][F]before\n");
}

TEST_F(TraceLineTest, IsWrittenWhileAnExceptionUnwinds) {
  try {
    TraceLine line(TRACE_LEVEL_ERROR, "Worker::Run");
    line << "unwinding, code=" << static_cast<std::int32_t>(-1);
    throw IOException(line.GetMessage(), E_FAIL);
  } catch (const IOException& e) {
    EXPECT_EQ(e.getMessage(), u"[Worker::Run]unwinding, code=-1");
  }
  EXPECT_EQ(m_capture.Text(), "[ERROR][Worker::Run]unwinding, code=-1\n");
}

TEST_F(TraceLineTest, LongLineReachesTheDebugOutputWholeInPieces) {
  std::string strLong(600, 'x');
  { TraceLine(TRACE_LEVEL_ERROR, "F") << strLong; }
  auto pieces = m_capture.RawLines();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 240u);
  EXPECT_EQ(pieces[1].size(), 240u);
  EXPECT_EQ(m_capture.Text(), "[ERROR][F]" + strLong + "\n") << "a TraceLine has no length limit";
}

TEST_F(TraceLineTest, GoesToTheLogFileWhenOpenAndToTheDebugOutputWhenClosed) {
  testsupport::WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(u"OstridDaemon.log.txt", true));
  { TraceLine(TRACE_LEVEL_ERROR, "Open") << "into the file"; }
  TraceLog_Uninit();
  { TraceLine(TRACE_LEVEL_ERROR, "Closed") << "debug only"; }
  EXPECT_EQ(ToUtf8(testsupport::Utf16LeFileText(m_device.FsPath("\\OstridDaemon.log.txt"))),
            "[ERROR][Open]into the file\n");
  EXPECT_TRUE(m_capture.Contains("[ERROR][Open]into the file\n"));
  EXPECT_TRUE(m_capture.Contains("[ERROR][Closed]debug only\n"));
}

}  // namespace
