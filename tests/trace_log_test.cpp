// The trace log: when the file is opened (the TraceLog setting), where it
// lives, its encoding and byte-order mark, truncating and appending; the shape
// and limits of a line from the bounded call, the unbounded call and
// TraceLog_Output; the debug output in pieces; failing file writes and
// flushes; and many threads logging while the log is closed and reopened.
// ctest-label: concurrent
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/TraceLogFile.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"
#include "utils/FileUtil.h"

using testsupport::DebugCapture;
using testsupport::ReadFileBytes;
using testsupport::TempDevice;
using testsupport::ToUtf8;
using testsupport::Utf16LeFileText;
using testsupport::WriteRegistryValue;
using testsupport::WriteSettingDword;
using testsupport::WriteSettingString;

namespace {

constexpr const WCHAR* kLogName = u"OstridDaemon.log.txt";

// True for exactly one whole line of the threads test:
// "[LEVEL][Worker::Run]thread=<digit> line=<number> <kind>\n".
bool IsWholeWorkerLine(const std::string& strLine) {
  std::string_view rest = strLine;
  auto eat = [&rest](std::string_view piece) {
    if (rest.substr(0, piece.size()) != piece) return false;
    rest.remove_prefix(piece.size());
    return true;
  };
  auto eatDigits = [&rest](std::size_t nMax) {
    std::size_t n = 0;
    while (n < rest.size() && n < nMax && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!eat("[INFO]") && !eat("[WARN]") && !eat("[ERROR]")) return false;
  if (!eat("[Worker::Run]thread=") || !eatDigits(1) || !eat(" line=") || !eatDigits(3) || !eat(" ")) return false;
  for (std::string_view kind : {"wide\n", "narrow\n", "traceline\n", "error\n", "unbounded\n"}) {
    if (rest == kind) return true;
  }
  return false;
}

class TraceLogTest : public ::testing::Test {
 protected:
  ~TraceLogTest() override { TraceLog_Uninit(); }

  std::string LogPath() const { return m_device.FsPath("\\OstridDaemon.log.txt"); }
  std::string LogText() const { return ToUtf8(Utf16LeFileText(LogPath())); }
  bool LogExists() const { return std::filesystem::exists(LogPath()); }

  static void WriteHostFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  TempDevice m_device;
  DebugCapture m_capture;
};

// ---- When the log file is opened -------------------------------------------

struct SettingCase {
  const char* pszName;
  void (*write)();
};

class TraceLogSettingOff : public TraceLogTest, public ::testing::WithParamInterface<SettingCase> {};

// Leaves the log off and touches no file.
TEST_P(TraceLogSettingOff, TouchesNoFile) {
  GetParam().write();
  EXPECT_FALSE(TraceLog_Init(kLogName, true));
  EXPECT_FALSE(TraceLog_IsOpen());
  TraceLog_Printf(TRACE_LEVEL_ERROR, "Test::Off", false, true, "still reaches the debug output");
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(m_capture.Text(), "[ERROR][Test::Off]still reaches the debug output\n")
      << "with the log off, not even the existence check runs";
}

INSTANTIATE_TEST_SUITE_P(Settings, TraceLogSettingOff,
                         ::testing::Values(SettingCase{"Absent", [] {}},
                                           SettingCase{"Zero", [] { WriteSettingDword(u"TraceLog", 0); }},
                                           SettingCase{"Two", [] { WriteSettingDword(u"TraceLog", 2); }},
                                           SettingCase{"StringOne", [] { WriteSettingString(u"TraceLog", u"1"); }},
                                           SettingCase{"DwordOfEightBytes",
                                                       [] {
                                                         const BYTE data[8] = {1, 0, 0, 0, 0, 0, 0, 0};
                                                         WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid",
                                                                            u"TraceLog", REG_DWORD, data, 8);
                                                       }},
                                           SettingCase{"DwordOfTwoBytes",
                                                       [] {
                                                         const BYTE data[2] = {1, 0};
                                                         WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid",
                                                                            u"TraceLog", REG_DWORD, data, 2);
                                                       }},
                                           SettingCase{"BinaryOne",
                                                       [] {
                                                         const BYTE data[4] = {1, 0, 0, 0};
                                                         WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid",
                                                                            u"TraceLog", REG_BINARY, data, 4);
                                                       }}),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           return std::string(info.param.pszName);
                         });

TEST_F(TraceLogTest, FirstStartCreatesTheFileAtTheDeviceRootWithItsMark) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  EXPECT_TRUE(TraceLog_IsOpen());
  EXPECT_EQ(m_capture.Text(),
            "[ERROR][PathUtil::CheckFileExistence]GetFileAttributes(\\OstridDaemon.log.txt) failed,dwErr=2\n");
  TraceLog_Printf(TRACE_LEVEL_INFO, "Daemon::Start", false, true, "port=%d", 27021);
  TraceLog_Uninit();
  EXPECT_FALSE(TraceLog_IsOpen());
  EXPECT_EQ(ReadFileBytes(LogPath()), std::string("\xFF\xFE", 2) + std::string("[\0I\0N\0F\0O\0]\0", 12) +
                                          std::string("[\0D\0a\0e\0m\0o\0n\0:\0:\0S\0t\0a\0r\0t\0]\0", 30) +
                                          std::string("p\0o\0r\0t\0=\0"
                                                      "2\0"
                                                      "7\0"
                                                      "0\0"
                                                      "2\0"
                                                      "1\0\n\0",
                                                      22));
}

TEST_F(TraceLogTest, LivesInTheInstallationDirectory) {
  std::filesystem::create_directories(m_device.FsPath("\\Program Files\\Ostrid"));
  WriteSettingDword(u"TraceLog", 1);
  WriteSettingString(u"Ostrid_Dir", u"\\Program Files\\Ostrid");
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  TraceLog_Printf(TRACE_LEVEL_WARN, "F", false, true, "here");
  TraceLog_Uninit();
  EXPECT_EQ(ToUtf8(Utf16LeFileText(m_device.FsPath("\\Program Files\\Ostrid\\OstridDaemon.log.txt"))),
            "[WARN][F]here\n");
  EXPECT_FALSE(LogExists());
}

TEST_F(TraceLogTest, AMissingDirectoryLeavesTheLogOff) {
  WriteSettingDword(u"TraceLog", 1);
  WriteSettingString(u"Ostrid_Dir", u"\\Missing");
  EXPECT_FALSE(TraceLog_Init(kLogName, true));
  EXPECT_FALSE(TraceLog_IsOpen());
  EXPECT_TRUE(m_capture.Contains(
      "[ERROR][FileOutputStream::Create]\\Missing\\OstridDaemon.log.txt, CreateFile() failed, err=3\n"))
      << m_capture.Text();
}

TEST_F(TraceLogTest, ADirectoryOutsideTheDeviceIsRefused) {
  WriteSettingDword(u"TraceLog", 1);
  WriteSettingString(u"Ostrid_Dir", u"\\..\\..");
  EXPECT_FALSE(TraceLog_Init(kLogName, true));
  EXPECT_FALSE(std::filesystem::exists(m_device.Root() + "/OstridDaemon.log.txt"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_device.Root()).parent_path() / "OstridDaemon.log.txt"));
}

TEST_F(TraceLogTest, ADirectoryInPlaceOfTheFileLeavesTheLogOff) {
  std::filesystem::create_directories(LogPath());
  WriteSettingDword(u"TraceLog", 1);
  EXPECT_FALSE(TraceLog_Init(kLogName, true));
  EXPECT_EQ(m_capture.Text(), "[ERROR][FileOutputStream::Create]\\OstridDaemon.log.txt, CreateFile() failed, err=5\n");
}

TEST_F(TraceLogTest, AFailureWhilePreparingTheFileIsCaughtAndLeavesItClosed) {
  // A full disk under an empty log: its byte-order mark cannot be written.
  testsupport::SmallTmpfs disk(m_device.FsPath(""), 64);
  if (!disk.Mounted()) GTEST_SKIP() << "no mount namespace or tmpfs here";
  WriteHostFile(LogPath(), "");
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  WriteSettingDword(u"TraceLog", 1);
  ::testing::internal::CaptureStdout();
  bool bOpened = TraceLog_Init(kLogName, true);
  std::string strConsole = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bOpened);
  EXPECT_FALSE(TraceLog_IsOpen());
  EXPECT_EQ(strConsole, "OstridSmsMsgFilter catch exception: (TraceLog_Init): line(64)");
  EXPECT_TRUE(
      m_capture.Contains("[ERROR][FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=112\n"))
      << m_capture.Text();
  EXPECT_EQ(ReadFileBytes(LogPath()), "");
}

TEST_F(TraceLogTest, TruncateLeavesOnlyTheMarkBeforeTheFirstLine) {
  std::filesystem::create_directories(m_device.FsPath(""));
  WriteHostFile(LogPath(), std::string("\xFF\xFEo\0l\0d\0\n\0", 10));
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  EXPECT_FALSE(m_capture.Contains("PathUtil")) << "the file existed";
  EXPECT_EQ(ReadFileBytes(LogPath()), "\xFF\xFE");
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "new");
  TraceLog_Uninit();
  EXPECT_EQ(LogText(), "[INFO]new\n");
}

TEST_F(TraceLogTest, AppendKeepsTheOldLinesWithoutASecondMark) {
  std::filesystem::create_directories(m_device.FsPath(""));
  WriteHostFile(LogPath(), std::string("\xFF\xFEo\0l\0d\0\n\0", 10));
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, false));
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "new");
  TraceLog_Uninit();
  EXPECT_EQ(LogText(), "old\n[INFO]new\n");
}

TEST_F(TraceLogTest, AppendToAnEmptyFileWritesTheMark) {
  std::filesystem::create_directories(m_device.FsPath(""));
  WriteHostFile(LogPath(), "");
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, false));
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "first");
  TraceLog_Uninit();
  EXPECT_EQ(LogText(), "[INFO]first\n");
}

TEST_F(TraceLogTest, InitOnAnOpenLogAndUninitOnAClosedOneDoNothing) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "one");
  WriteSettingDword(u"TraceLog", 0);
  EXPECT_TRUE(TraceLog_Init(kLogName, true)) << "an open log stays open and is not truncated";
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "two");
  TraceLog_Uninit();
  TraceLog_Uninit();
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "three");
  EXPECT_EQ(LogText(), "[INFO]one\n[INFO]two\n");
  EXPECT_TRUE(m_capture.Contains("[INFO]three\n"));
}

// ---- The shape and limits of a line ----------------------------------------

TEST_F(TraceLogTest, BoundedCallCutsALongMessageTo254CharactersAndTheLineFeed) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  m_capture.Clear();
  std::string strMessage(300, 'm');
  TraceLog_Printf(TRACE_LEVEL_INFO, "Func::Name", false, true, "%s", strMessage.c_str());
  std::string strPrefix = "[INFO][Func::Name]";
  std::string strExpected = strPrefix + std::string(254 - strPrefix.size(), 'm') + "\n";
  EXPECT_EQ(m_capture.Text(), strExpected);
  auto pieces = m_capture.RawLines();
  ASSERT_EQ(pieces.size(), 1u) << "a bounded line reaches the debug output in one piece";
  EXPECT_EQ(pieces[0].size(), 255u);
  TraceLog_Uninit();
  EXPECT_EQ(LogText(), strExpected);
}

TEST_F(TraceLogTest, WideBoundedCallCutsTheSameWay) {
  std::u16string strMessage(300, u'\u00E9');
  TraceLog_PrintfW(TRACE_LEVEL_WARN, "W", false, true, u"%s", strMessage.c_str());
  std::u16string strExpected = u"[WARN][W]" + std::u16string(254 - 9, u'\u00E9') + u"\n";
  std::u16string strGot;
  for (const auto& piece : m_capture.RawLines()) strGot += piece;
  EXPECT_EQ(strGot, strExpected);
}

TEST_F(TraceLogTest, WithoutNewlineALineHolds255Characters) {
  std::string strMessage(300, 'n');
  TraceLog_Printf(TRACE_LEVEL_ERROR, nullptr, false, false, "%s", strMessage.c_str());
  EXPECT_EQ(m_capture.Text(), "[ERROR]" + std::string(255 - 7, 'n'));
}

TEST_F(TraceLogTest, ALongFunctionNameIsCutToo) {
  std::string strName(400, 'f');
  TraceLog_Printf(TRACE_LEVEL_ERROR, strName.c_str(), false, true, "lost");
  EXPECT_EQ(m_capture.Text(), "[ERROR][" + std::string(254 - 8, 'f') + "\n");
}

struct ShapeCase {
  const char* pszName;
  int nLevel;
  const char* pszFuncName;
  const char* pszExpected;
};

class TraceLogShape : public TraceLogTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TraceLogShape, TagAndFunctionName) {
  TraceLog_Printf(GetParam().nLevel, GetParam().pszFuncName, false, true, "msg %d", 7);
  EXPECT_EQ(m_capture.Text(), GetParam().pszExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TraceLogShape,
    ::testing::Values(ShapeCase{"Error", TRACE_LEVEL_ERROR, "SocketConn::Listen", "[ERROR][SocketConn::Listen]msg 7\n"},
                      ShapeCase{"Warn", TRACE_LEVEL_WARN, "F", "[WARN][F]msg 7\n"},
                      ShapeCase{"Info", TRACE_LEVEL_INFO, "F", "[INFO][F]msg 7\n"},
                      ShapeCase{"NullName", TRACE_LEVEL_ERROR, nullptr, "[ERROR]msg 7\n"},
                      ShapeCase{"LevelFive", 5, "F", "[F]msg 7\n"},
                      ShapeCase{"LevelFiveNullName", 5, nullptr, "msg 7\n"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.pszName); });

TEST_F(TraceLogTest, FormatsInThePhonesDialect) {
  TraceLog_Printf(TRACE_LEVEL_ERROR, "RegUtil::SetString", false, true,
                  "regObj.CreateKey(hMainKey=%p, strPath='%S') failed, error=%d", HKEY_CURRENT_USER,
                  u"Software\\Ostrid", 1016);
  TraceLog_PrintfW(TRACE_LEVEL_ERROR, "FileOutputStream::Flush", false, true, u"%s, FlushFileBuffers() failed, err=%d",
                   u"\\x.txt", 5);
  EXPECT_EQ(m_capture.Text(),
            "[ERROR][RegUtil::SetString]regObj.CreateKey(hMainKey=80000001, strPath='Software\\Ostrid') failed, "
            "error=1016\n"
            "[ERROR][FileOutputStream::Flush]\\x.txt, FlushFileBuffers() failed, err=5\n");
}

TEST_F(TraceLogTest, NarrowMessagesAreWidenedBytewise) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  TraceLog_Printf(TRACE_LEVEL_INFO, nullptr, false, true, "caf\xE9");
  TraceLog_PrintfW(TRACE_LEVEL_INFO, nullptr, false, true, u"\u20AC");
  TraceLog_Uninit();
  EXPECT_EQ(Utf16LeFileText(LogPath()), u"[INFO]caf\u00E9\n[INFO]\u20AC\n");
}

TEST_F(TraceLogTest, UnboundedCallKeepsTheWholeLine) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  m_capture.Clear();
  std::string strMessage(600, 'u');
  TraceLog_Printf(TRACE_LEVEL_INFO, "Big", true, true, "%s", strMessage.c_str());
  TraceLog_PrintfW(TRACE_LEVEL_INFO, nullptr, true, false, u"%s|", u"wide");
  std::string strExpected = "[INFO][Big]" + strMessage + "\n";
  EXPECT_EQ(m_capture.Text(), strExpected + "[INFO]wide|");
  auto pieces = m_capture.RawLines();
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 240u);
  EXPECT_EQ(pieces[1].size(), 240u);
  EXPECT_EQ(pieces[2].size(), strExpected.size() - 480);
  TraceLog_Uninit();
  EXPECT_EQ(LogText(), strExpected + "[INFO]wide|");
}

TEST_F(TraceLogTest, OutputSendsALineOfExactly240UnitsInOnePiece) {
  std::u16string strLine(239, u'a');
  strLine += u'\n';
  TraceLog_Output(strLine.c_str(), static_cast<int>(strLine.size()));
  std::u16string strLonger(241, u'b');
  TraceLog_Output(strLonger.c_str(), static_cast<int>(strLonger.size()));
  auto pieces = m_capture.RawLines();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], strLine);
  EXPECT_EQ(pieces[1], std::u16string(240, u'b'));
  EXPECT_EQ(pieces[2], u"b");
}

TEST_F(TraceLogTest, BadArgumentsAreHarmless) {
  TraceLog_Output(nullptr, 10);
  TraceLog_Output(u"x", -1);
  TraceLog_Write(nullptr);
  TraceLog_Printf(TRACE_LEVEL_INFO, "F", false, true, nullptr);
  TraceLog_PrintfW(TRACE_LEVEL_INFO, "F", false, true, nullptr);
  EXPECT_EQ(m_capture.Text(), "[INFO][F]\n[INFO][F]\n");
}

// ---- The debug output's time stamp ------------------------------------------

// The local time now as the stamp writes it, to the second.
std::string LocalSecondNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

TEST_F(TraceLogTest, TheDebugOutputStampsEachLineWithItsLocalTimeAndTheFileDoesNot) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  std::mutex mutex;
  std::vector<std::u16string> pieces;
  platform::SetDebugOutputHook([&](const std::u16string& strPiece) {
    std::lock_guard<std::mutex> lock(mutex);
    pieces.push_back(strPiece);
  });
  const std::string strBefore = LocalSecondNow();
  TraceLog_Printf(TRACE_LEVEL_INFO, "Stamp", false, true, "bounded");
  TraceLog_PrintfW(TRACE_LEVEL_WARN, "Stamp", false, true, u"wide");
  TraceLog_Output(std::u16string(300, u'o').c_str(), 300);
  const std::string strAfter = LocalSecondNow();
  platform::SetDebugOutputHook({});
  TraceLog_Uninit();

  std::vector<std::u16string> got;
  {
    std::lock_guard<std::mutex> lock(mutex);
    got = pieces;
  }
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::u16string> lines = {u"[INFO][Stamp]bounded\n", u"[WARN][Stamp]wide\n",
                                             std::u16string(240, u'o')};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(testsupport::StartsWithDebugStamp(got[i])) << ToUtf8(got[i]);
    EXPECT_EQ(got[i].substr(kTraceLogStampUnits), lines[i]);
    const std::string strSecond = ToUtf8(got[i].substr(0, 19));
    EXPECT_LE(strBefore, strSecond);
    EXPECT_LE(strSecond, strAfter);
  }
  EXPECT_EQ(got[3], std::u16string(60, u'o')) << "only a line's first piece carries the stamp";
  EXPECT_EQ(LogText(), "[INFO][Stamp]bounded\n[WARN][Stamp]wide\n" + std::string(300, 'o'));
}

// ---- Failing file writes and flushes ---------------------------------------

TEST_F(TraceLogTest, AFailingWriteIsReportedOnTheConsoleAndLoggingGoesOn) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  HANDLE hFile = TraceLog_FileHandleForTest();
  ASSERT_NE(hFile, nullptr);
  ASSERT_TRUE(CloseHandle(hFile));  // every file call fails from here on
  m_capture.Clear();

  ::testing::internal::CaptureStdout();
  TraceLog_Printf(TRACE_LEVEL_WARN, "Test::Write", false, true, "lost line");
  std::string strConsole = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(strConsole, "OstridSmsMsgFilter catch exception: ([WARN][Test::Write]lost line\n)");
  EXPECT_EQ(m_capture.Text(),
            "[WARN][Test::Write]lost line\n"
            "[ERROR][FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=6\n");
  EXPECT_TRUE(TraceLog_IsOpen());
}

// The failing flush of an ERROR line, from the bounded call or a TraceLine:
// the flush runs on the file's own thread, never on the one that logged; its
// report is written once and asks for no further flush; the close flushes
// once more, since that report was written after the flush.
struct FlushCase {
  const char* pszName;
  void (*log)();
  const char* pszLines;    // what the logging thread writes to the debug output
  const char* pszConsole;  // the console's report of its failed write
};

class TraceLogFlush : public TraceLogTest, public ::testing::WithParamInterface<FlushCase> {};

// A failing flush is reported once off the logging thread.
TEST_P(TraceLogFlush, FailureReportedOnceOffThread) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  ASSERT_TRUE(CloseHandle(TraceLog_FileHandleForTest()));

  struct Piece {
    std::thread::id thread;
    std::string strText;
  };
  std::mutex mutex;
  std::vector<Piece> pieces;
  platform::SetDebugOutputHook([&](const std::u16string& strPiece) {
    std::lock_guard<std::mutex> lock(mutex);
    // Compared without the debug output's time stamp (tested on its own).
    const bool bStamped = testsupport::StartsWithDebugStamp(strPiece);
    pieces.push_back({std::this_thread::get_id(), ToUtf8(bStamped ? strPiece.substr(kTraceLogStampUnits) : strPiece)});
  });
  auto textOf = [&](bool bLoggingThread) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string strText;
    for (const Piece& piece : pieces) {
      if ((piece.thread == std::this_thread::get_id()) == bLoggingThread) strText += piece.strText;
    }
    return strText;
  };
  const std::string strWriteFailed =
      "[ERROR][FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=6\n";
  const std::string strFlushFailed =
      "[ERROR][FileOutputStream::Flush]\\OstridDaemon.log.txt, FlushFileBuffers() failed, err=6\n";

  ::testing::internal::CaptureStdout();
  GetParam().log();
  // The flush's report and that report's own failed write.
  EXPECT_TRUE(testsupport::Eventually([&] { return textOf(false) == strFlushFailed + strWriteFailed; }))
      << textOf(false);
  EXPECT_EQ(textOf(true), GetParam().pszLines);
  TraceLog_Uninit();  // the flush thread has ended when this returns
  std::string strConsole = ::testing::internal::GetCapturedStdout();
  platform::SetDebugOutputHook({});

  std::string strLines = GetParam().pszLines;
  strLines += strFlushFailed;
  strLines += "[ERROR][FileOutputStream::Close]\\OstridDaemon.log.txt, CloseHandle() failed, err=6\n";
  EXPECT_EQ(textOf(true), strLines);
  EXPECT_EQ(textOf(false), strFlushFailed + strWriteFailed);
  std::string strExpectedConsole = GetParam().pszConsole;
  strExpectedConsole += "OstridSmsMsgFilter catch exception: (";
  strExpectedConsole += strFlushFailed;
  strExpectedConsole += ")";
  EXPECT_EQ(strConsole, strExpectedConsole);
  EXPECT_FALSE(TraceLog_IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TraceLogFlush,
    ::testing::Values(FlushCase{"BoundedCall",
                                [] { TraceLog_Printf(TRACE_LEVEL_ERROR, "Test::Flush", false, true, "error line"); },
                                "[ERROR][Test::Flush]error line\n"
                                "[ERROR][FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=6\n",
                                "OstridSmsMsgFilter catch exception: ([ERROR][Test::Flush]error line\n)"},
                      FlushCase{"TraceLine", [] { TraceLine(TRACE_LEVEL_ERROR, "Test::Line") << "x"; },
                                "[ERROR][FileOutputStream::Write]\\OstridDaemon.log.txt, WriteFile() failed, err=6\n"
                                "[ERROR][Test::Line]x\n",
                                "OstridSmsMsgFilter catch exception: ([ERROR][Test::Line]x\n)"}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.pszName); });

// ---- Many threads ------------------------------------------------------------

TEST_F(TraceLogTest, ThreadsLoggingWhileTheLogClosesAndReopensWriteOnlyWholeLines) {
  WriteSettingDword(u"TraceLog", 1);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  m_capture.Clear();

  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  std::atomic<bool> bGo{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &bGo] {
      while (!bGo.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesPerThread; ++i) {
        switch (i % 4) {
          case 0:
            TraceLog_PrintfW(TRACE_LEVEL_INFO, "Worker::Run", false, true, u"thread=%d line=%d wide", t, i);
            break;
          case 1:
            TraceLog_Printf(TRACE_LEVEL_WARN, "Worker::Run", false, true, "thread=%d line=%d narrow", t, i);
            break;
          case 2: {
            TraceLine line(TRACE_LEVEL_WARN, "Worker::Run");
            line << "thread=" << static_cast<std::int32_t>(t) << " line=" << static_cast<std::int32_t>(i)
                 << " traceline";
            break;
          }
          default:
            if (i % 40 == 3) {
              TraceLog_Printf(TRACE_LEVEL_ERROR, "Worker::Run", false, true, "thread=%d line=%d error", t, i);
            } else {
              TraceLog_Printf(TRACE_LEVEL_INFO, "Worker::Run", true, true, "thread=%d line=%d unbounded", t, i);
            }
        }
      }
    });
  }
  std::thread closer([&bGo] {
    while (!bGo.load()) std::this_thread::yield();
    for (int k = 0; k < 20; ++k) {
      TraceLog_Uninit();
      std::this_thread::yield();
      TraceLog_Init(kLogName, k % 2 == 0);
    }
    TraceLog_Uninit();
  });
  bGo = true;
  for (auto& w : workers) w.join();
  closer.join();

  auto pieces = m_capture.Lines();
  std::size_t nWorkerLines = 0;
  for (const std::string& piece : pieces) {
    if (piece.find("Worker::Run") == std::string::npos) continue;  // existence checks of the reopenings
    ++nWorkerLines;
    EXPECT_TRUE(IsWholeWorkerLine(piece)) << "torn debug output: " << piece;
  }
  EXPECT_EQ(nWorkerLines, static_cast<std::size_t>(kThreads * kLinesPerThread));

  std::u16string strFile = Utf16LeFileText(LogPath());
  EXPECT_EQ(strFile.find(u'\uFEFF'), std::u16string::npos) << "one byte-order mark, at the start only";
  std::string strText = ToUtf8(strFile);
  std::size_t nStart = 0;
  while (nStart < strText.size()) {
    std::size_t nEnd = strText.find('\n', nStart);
    ASSERT_NE(nEnd, std::string::npos) << "unterminated line at the end of the file";
    std::string strLine = strText.substr(nStart, nEnd + 1 - nStart);
    EXPECT_TRUE(IsWholeWorkerLine(strLine)) << "torn line in the file: " << strLine;
    nStart = nEnd + 1;
  }
}

// ---- The size limit ---------------------------------------------------------

struct LimitCase {
  const char* pszName;
  std::optional<DWORD> limit;  // TraceLogMaxBytes; nullopt: absent
  bool bCut;                   // whether 40 lines of 52 bytes reach it
};

class TraceLogLimit : public TraceLogTest, public ::testing::WithParamInterface<LimitCase> {
 protected:
  // "[INFO][Test::Limit]line NN\n", 26 units.
  static std::string Line(int n) {
    std::string strLine = "[INFO][Test::Limit]line ";
    strLine += static_cast<char>('0' + n / 10);
    strLine += static_cast<char>('0' + n % 10);
    strLine += '\n';
    return strLine;
  }
  static void LogLine(int n) { TraceLog_Printf(TRACE_LEVEL_INFO, "Test::Limit", false, true, "line %02d", n); }
};

// The file stops with a closing line; the debug output keeps every line.
TEST_P(TraceLogLimit, FileEndsWithClosingLine) {
  WriteSettingDword(u"TraceLog", 1);
  if (GetParam().limit) WriteSettingDword(kTraceLogMaxBytesSetting, *GetParam().limit);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  m_capture.Clear();
  std::string strAll;
  for (int n = 0; n < 40; ++n) {
    LogLine(n);
    strAll += Line(n);
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, "Test::Limit", false, true, "an error line after them");
  strAll += "[ERROR][Test::Limit]an error line after them\n";

  std::string strClosing = "[WARN][TraceLog_Write]trace log reached its limit of ";
  strClosing += std::to_string(GetParam().limit.value_or(0));
  strClosing += " bytes (TraceLogMaxBytes); further lines go to the debug output only\n";
  const std::uintmax_t nFileBytes = std::filesystem::file_size(LogPath());
  if (!GetParam().bCut) {
    EXPECT_EQ(LogText(), strAll);
    EXPECT_EQ(m_capture.Text(), strAll);
    return;
  }
  std::string strText = LogText();
  ASSERT_GE(strText.size(), strClosing.size());
  std::string strKept = strText.substr(0, strText.size() - strClosing.size());
  EXPECT_EQ(strText.substr(strKept.size()), strClosing);
  EXPECT_EQ(strAll.substr(0, strKept.size()), strKept) << "whole lines, in order, up to the closing line";
  const std::uintmax_t nLimit = *GetParam().limit;
  if (!strKept.empty()) {
    EXPECT_LE(nFileBytes, nLimit);
    EXPECT_GT(nFileBytes + 2 * Line(0).size(), nLimit) << "the next line would not have fitted";
  } else {
    EXPECT_EQ(nFileBytes, 2 + 2 * strClosing.size()) << "a limit too small still gets the mark and the closing line";
  }
  // The debug output: every line, and the closing line once, right after the
  // first line the file refused.
  std::string strExpected = strAll;
  strExpected.insert(strKept.size() + Line(0).size(), strClosing);
  EXPECT_EQ(m_capture.Text(), strExpected);

  // The next start begins a fresh file that takes lines again.
  TraceLog_Uninit();
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  LogLine(7);
  EXPECT_EQ(LogText(), nLimit >= 2 + 2 * (Line(7).size() + strClosing.size()) ? Line(7) : strClosing);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TraceLogLimit,
    ::testing::Values(LimitCase{"AbsentMeansTheDefault", std::nullopt, false},
                      LimitCase{"ZeroMeansTheDefault", 0u, false}, LimitCase{"LargerThanTheLines", 4000u, false},
                      LimitCase{"Small", 1000u, true}, LimitCase{"FiveLinesAndClosingLine", 2 + 5 * 52 + 252, true},
                      LimitCase{"TooSmallForTheClosingLine", 10u, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.pszName); });

TEST_F(TraceLogTest, AppendingCountsTheOldContentsTowardsTheLimit) {
  WriteSettingDword(u"TraceLog", 1);
  WriteSettingDword(kTraceLogMaxBytesSetting, 500);
  ASSERT_TRUE(TraceLog_Init(kLogName, true));
  TraceLog_Printf(TRACE_LEVEL_INFO, "Test::Old", false, true, "%s", std::string(60, 'o').c_str());
  TraceLog_Uninit();
  ASSERT_TRUE(TraceLog_Init(kLogName, false));
  TraceLog_Printf(TRACE_LEVEL_INFO, "Test::New", false, true, "%s", std::string(60, 'n').c_str());
  std::string strText = LogText();
  EXPECT_EQ(strText.find("[INFO][Test::New]"), std::string::npos) << strText;
  EXPECT_NE(strText.find("limit of 500 bytes"), std::string::npos) << strText;
  EXPECT_LE(std::filesystem::file_size(LogPath()), 500u);
}

// ---- PathUtil --------------------------------------------------------------

TEST_F(TraceLogTest, CheckFileExistenceReportsAMissingPath) {
  std::filesystem::create_directories(m_device.FsPath("\\dir"));
  WriteHostFile(m_device.FsPath("\\dir\\file.txt"), "x");
  EXPECT_TRUE(PathUtil::CheckFileExistence(u"\\dir\\file.txt"));
  EXPECT_TRUE(PathUtil::CheckFileExistence(u"\\dir"));
  EXPECT_TRUE(m_capture.Lines().empty());
  EXPECT_FALSE(PathUtil::CheckFileExistence(u"\\dir\\none.txt"));
  EXPECT_FALSE(PathUtil::CheckFileExistence(u"\\nodir\\none.txt"));
  EXPECT_FALSE(PathUtil::CheckFileExistence(u"\\..\\etc"));
  EXPECT_EQ(m_capture.Text(),
            "[ERROR][PathUtil::CheckFileExistence]GetFileAttributes(\\dir\\none.txt) failed,dwErr=2\n"
            "[ERROR][PathUtil::CheckFileExistence]GetFileAttributes(\\nodir\\none.txt) failed,dwErr=3\n"
            "[ERROR][PathUtil::CheckFileExistence]GetFileAttributes(\\..\\etc) failed,dwErr=3\n");
}

}  // namespace

// ---- The sink contract, without the daemon's file ---------------------------

namespace {

// Records what reaches it; optionally logs from inside its own calls, or
// throws, as a failing sink would.
class RecordingSink final : public TraceSink {
 public:
  void Write(const WCHAR* pUnits, int nLength) override {
    m_strWritten.append(pUnits, static_cast<std::size_t>(nLength));
    if (m_bLogFromWrite) TraceLog_Printf(TRACE_LEVEL_ERROR, "Sink::Write", false, true, "nested");
    if (m_bThrow) throw 1;
  }
  void Flush() override {
    ++m_nFlushes;
    if (m_bLogFromFlush) TraceLog_Printf(TRACE_LEVEL_ERROR, "Sink::Flush", false, true, "flush failed");
  }

  std::u16string m_strWritten;
  int m_nFlushes = 0;
  bool m_bLogFromWrite = false;
  bool m_bLogFromFlush = false;
  bool m_bThrow = false;
};

class TraceSinkTest : public ::testing::Test {
 protected:
  TraceSinkTest() { m_pPrevious = TraceLog_SetSink(&m_sink); }
  ~TraceSinkTest() override { TraceLog_SetSink(m_pPrevious); }

  RecordingSink m_sink;
  TraceSink* m_pPrevious = nullptr;
  DebugCapture m_capture;
};

}  // namespace

TEST_F(TraceSinkTest, EveryLineReachesTheSinkAndErrorsFlushIt) {
  TraceLog_Printf(TRACE_LEVEL_INFO, "A", false, true, "one %d", 1);
  { TraceLine(TRACE_LEVEL_ERROR, "B") << "two"; }
  EXPECT_EQ(m_sink.m_strWritten, u"[INFO][A]one 1\n[ERROR][B]two\n");
  EXPECT_EQ(m_sink.m_nFlushes, 1);
  EXPECT_EQ(m_capture.Text(), "[INFO][A]one 1\n[ERROR][B]two\n");
  EXPECT_EQ(TraceLog_SetSink(&m_sink), &m_sink) << "installing returns the sink it replaces";
}

TEST_F(TraceSinkTest, WhatTheSinkLogsAboutItselfNeverComesBackIntoIt) {
  m_sink.m_bLogFromWrite = true;
  m_sink.m_bLogFromFlush = true;
  TraceLog_Printf(TRACE_LEVEL_ERROR, "Test", false, true, "line");
  // The nested write's line reaches only the debug output; the flush's own
  // report is written, but its nested flush is skipped.
  EXPECT_EQ(m_sink.m_strWritten, u"[ERROR][Test]line\n[ERROR][Sink::Flush]flush failed\n");
  EXPECT_EQ(m_sink.m_nFlushes, 1);
  EXPECT_EQ(m_capture.Count("[ERROR][Sink::Write]nested\n"), 2u) << m_capture.Text();
}

TEST_F(TraceSinkTest, AThrowingSinkLosesNothingOnTheDebugOutput) {
  m_sink.m_bThrow = true;
  ::testing::internal::CaptureStdout();
  TraceLog_Printf(TRACE_LEVEL_WARN, "Test", false, true, "kept");
  std::string strConsole = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(strConsole, "OstridSmsMsgFilter catch exception: ([WARN][Test]kept\n)");
  EXPECT_EQ(m_capture.Text(), "[WARN][Test]kept\n");
}

TEST_F(TraceSinkTest, WithNoSinkLinesReachOnlyTheDebugOutput) {
  TraceLog_SetSink(nullptr);
  TraceLog_Printf(TRACE_LEVEL_ERROR, "Test", false, true, "alone");
  TraceLog_Flush();
  EXPECT_TRUE(m_sink.m_strWritten.empty());
  EXPECT_EQ(m_sink.m_nFlushes, 0);
  EXPECT_EQ(m_capture.Text(), "[ERROR][Test]alone\n");
}
