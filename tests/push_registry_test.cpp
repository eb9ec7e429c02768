// The push registry: reading and splitting a registration, the sender
// filter, the VM's command line with its names quoted (and what the
// platform's command-line split makes of it), and the launch with its
// failure line.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/PushRegistry.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"
#include "utils/LaunchProcess.h"

using testsupport::ToUtf8;

namespace {

constexpr const WCHAR* kSmsPath = u"Software\\Ostrid\\PushRegistry\\sms";
const std::u16string kUnset = u"<unset>";

class PushRegistryTest : public ::testing::Test {
 protected:
  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
};

// ---- Reading a registration ------------------------------------------------------

struct EntryCase {
  const char* pszName;
  std::optional<std::u16string> value;  // nullopt: no value
  HRESULT hrExpected;
  std::vector<std::u16string> fields;  // expected on success
};

TEST_F(PushRegistryTest, EntriesAreCutAtTabsWithEmptyPiecesDropped) {
  const std::vector<std::u16string> kFields = {u"*", u"Suite", u"Vendor", u"MyClass"};
  const EntryCase kCases[] = {
      {"single tabs", u"*\tSuite\tVendor\tMyClass", S_OK, kFields},
      {"two tabs after the filter", u"*\t\tSuite\tVendor\tMyClass", S_OK, kFields},
      {"leading and trailing tabs", u"\t*\tSuite\tVendor\tMyClass\t\t", S_OK, kFields},
      {"spaces belong to the fields",
       u"+44*\tMy Suite\t Vendor \tMy.Class",
       S_OK,
       {u"+44*", u"My Suite", u" Vendor ", u"My.Class"}},
      {"empty vendor field", u"*\tSuite\t\tMyClass", E_FAIL, {}},
      {"five fields", u"*\tSuite\tVendor\tMyClass\tMore", E_FAIL, {}},
      {"one field", u"*", E_FAIL, {}},
      {"tabs only", u"\t\t\t", E_FAIL, {}},
      {"empty value", u"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), {}},
      {"no value", std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), {}},
  };
  for (const EntryCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    RegDeleteKeyW(HKEY_CURRENT_USER, kSmsPath);
    if (c.value) testsupport::WritePushEntry(u"5000", *c.value);
    std::u16string strFilter = kUnset, strSuite = kUnset, strVendor = kUnset, strClass = kUnset;
    EXPECT_EQ(GetPushRegistryEntry(u"sms", u"5000", strFilter, strSuite, strVendor, strClass), c.hrExpected);
    std::vector<std::u16string> expected = c.hrExpected == S_OK ? c.fields : std::vector<std::u16string>(4, kUnset);
    EXPECT_EQ((std::vector<std::u16string>{strFilter, strSuite, strVendor, strClass}), expected);
  }
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(PushRegistryTest, AnEntryIsFoundOnlyUnderItsProtocolPortAndType) {
  testsupport::WritePushEntry(u"5000", u"*\tSuite\tVendor\tMyClass");
  DWORD dwValue = 1;
  testsupport::WriteRegistryValue(HKEY_CURRENT_USER, kSmsPath, u"5001", REG_DWORD, &dwValue, sizeof dwValue);
  std::string bytes = testsupport::Utf16LeBytes(u"*\tS\tV\tC", true);
  testsupport::WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\mms", u"5002", REG_SZ,
                                  bytes.data(), static_cast<DWORD>(bytes.size()));
  const struct {
    const WCHAR* pszProtocol;
    const WCHAR* pszPort;
    HRESULT hrExpected;
  } kCases[] = {
      {u"sms", u"5000", S_OK},
      {u"sms", u"05000", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {u"sms", u"5001", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},  // not REG_SZ
      {u"mms", u"5002", S_OK},
      {u"sms", u"5002", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {u"wap", u"5000", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},  // no key
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(ToUtf8(std::u16string(c.pszProtocol) + u" " + c.pszPort));
    std::u16string strFilter, strSuite, strVendor, strClass;
    EXPECT_EQ(GetPushRegistryEntry(c.pszProtocol, c.pszPort, strFilter, strSuite, strVendor, strClass), c.hrExpected);
  }
  EXPECT_EQ(PushRegistryPath(u"sms"), kSmsPath);
}

// ---- The sender filter ------------------------------------------------------------

TEST(MatchSenderFilter, WildcardsMatchTheWholeAddress) {
  const struct {
    const WCHAR* pszFilter;
    const WCHAR* pszAddress;
    bool bExpected;
  } kCases[] = {
      {u"?", u"a", true},
      {u"?", u"", false},
      {u"?", u"ab", false},
      {u"", u"", true},
      {u"", u"+1", false},
      {u"+1*", u"+1", true},
      {u"+1*", u"+1555", true},
      {u"+1*", u"+2555", false},
      {u"*5", u"+15", true},
      {u"*5", u"+51", false},
      {u"**", u"", true},
      {u"**", u"+4471234567", true},
      {u"*", u"", true},
      {u"+44*", u"+4471234567", true},
      {u"+44*", u"+3361234567", false},
      {u"+4471234567", u"+4471234567", true},
      {u"+4471234567", u"+44712345678", false},
      {u"+447123456", u"+4471234567", false},
      {u"+44??", u"+4471", true},
      {u"+44??", u"+447", false},
      {u"a*b", u"abab", true},
      {u"a*b", u"abac", false},
      {u"*ab*cd", u"xabyabzcd", true},
      {u"a*b?d", u"axxbbcd", true},
      {u"a*b?d", u"axxbcdd", false},
      {u"*?*", u"", false},
      {u"a**", u"a", true},
      {u"abc", u"ABC", false},  // case-sensitive
      {u"+4?", u"+4?", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MatchSenderFilter(c.pszFilter, c.pszAddress, SenderKind::kNumber), c.bExpected)
        << "filter " << ToUtf8(c.pszFilter) << ", address " << ToUtf8(c.pszAddress);
  }
}

// A name chosen by the sender passes no filter of phone numbers, however
// much it reads like one; filters with other characters, and wildcards
// alone, match names by their text as before.
TEST(MatchSenderFilter, ANameNeverPassesANumberFilter) {
  const struct {
    const WCHAR* pszFilter;
    const WCHAR* pszAddress;
    bool bNumberFilter;
    bool bNumberMatches;  // the address given as a number
    bool bNameMatches;    // the same text given as a name
  } kCases[] = {
      {u"+44*", u"+4471234567", true, true, false},
      {u"+44*", u"+44 BANK", true, true, false},
      {u"+4471234567", u"+4471234567", true, true, false},
      {u"44??", u"4471", true, true, false},
      {u"?+*", u"1+2", true, true, false},
      {u"0*", u"0123", true, true, false},
      {u"*", u"BANK", false, true, true},
      {u"?*", u"+4471234567", false, true, true},
      {u"", u"", false, true, true},
      {u"BANK", u"BANK", false, true, true},
      {u"+44 *", u"+44 BANK", false, true, true},
      {u"+44*K", u"+44 BANK", false, true, true},
      {u"+44*", u"+3361234567", true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("filter " + ToUtf8(c.pszFilter) + ", address " + ToUtf8(c.pszAddress));
    EXPECT_EQ(IsNumberFilter(c.pszFilter), c.bNumberFilter);
    EXPECT_EQ(MatchSenderFilter(c.pszFilter, c.pszAddress, SenderKind::kNumber), c.bNumberMatches);
    EXPECT_EQ(MatchSenderFilter(c.pszFilter, c.pszAddress, SenderKind::kText), c.bNameMatches);
  }
}

// ---- The command line ------------------------------------------------------------

TEST(PushCommandLine, NamesAreEscapedForTheirQuotes) {
  const struct {
    const WCHAR* pszName;
    const WCHAR* pszEscaped;
  } kCases[] = {
      {u"Suite", u"Suite"},         {u"My Suite", u"My Suite"}, {u"a\\b", u"a\\b"},           {u"a\\\\b", u"a\\\\b"},
      {u"a\"b", u"a\\\"b"},         {u"\"", u"\\\""},           {u"a\\\"b", u"a\\\\\\\"b"},   {u"dir\\", u"dir\\\\"},
      {u"dir\\\\", u"dir\\\\\\\\"}, {u"\\", u"\\\\"},           {u"\\\\\"", u"\\\\\\\\\\\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EscapeInsideQuotes(c.pszName), c.pszEscaped) << ToUtf8(c.pszName);
  }
}

TEST(PushCommandLine, IsTheThreeQuotedNames) {
  EXPECT_EQ(BuildPushCommandLine(u"Suite", u"Vendor", u"MyClass"),
            u"-SuiteName \"Suite\" -VendorName \"Vendor\" -MIDletClass \"MyClass\"");
  EXPECT_EQ(BuildPushCommandLine(u"My \"Best\" Suite", u"V\\", u"a\\b"),
            u"-SuiteName \"My \\\"Best\\\" Suite\" -VendorName \"V\\\\\" -MIDletClass \"a\\b\"");
}

TEST(PushCommandLine, EachNameReachesTheVmAsOneArgument) {
  const struct {
    const WCHAR* pszSuite;
    const WCHAR* pszVendor;
    const WCHAR* pszClass;
  } kCases[] = {
      {u"Suite", u"Vendor", u"MyClass"},
      {u"My Suite", u" Vendor ", u"My Class"},
      {u"\" -MIDletClass \"Evil", u"Vendor", u"MyClass"},
      {u"Suite", u"x\\\" -Evil \"y", u"MyClass"},
      {u"dir\\", u"dir\\\\", u"\\"},
      {u"\"", u"\"\"", u"a\\\\\"b"},
      {u"\u00e9t\u00e9", u"\u4e2d", u"\\\\server\\share"},
  };
  for (const auto& c : kCases) {
    std::u16string strCmdLine = BuildPushCommandLine(c.pszSuite, c.pszVendor, c.pszClass);
    std::vector<std::u16string> expected = {u"-SuiteName", c.pszSuite,      u"-VendorName",
                                            c.pszVendor,   u"-MIDletClass", c.pszClass};
    EXPECT_EQ(platform::SplitCommandLine(strCmdLine), expected) << ToUtf8(strCmdLine);
  }
}

// ---- The launch ----------------------------------------------------------------------

TEST_F(PushRegistryTest, NoLaunchWithoutAnEntryOrAMatchingFilter) {
  testsupport::WriteSettingString(u"Ostrid_Dir", u"\\Ostrid");
  testsupport::WritePushEntry(u"5000", u"+44*\tSuite\tVendor\tMyClass");
  testsupport::WritePushEntry(u"5001", u"+44*\tSuite\tVendor");
  EXPECT_FALSE(LaunchPushedMIDlet(5000, u"+3361234567", SenderKind::kNumber));
  EXPECT_FALSE(LaunchPushedMIDlet(5000, u"+4471234567", SenderKind::kText));
  EXPECT_FALSE(LaunchPushedMIDlet(5001, u"+4471234567", SenderKind::kNumber));
  EXPECT_FALSE(LaunchPushedMIDlet(5002, u"+4471234567", SenderKind::kNumber));
  EXPECT_EQ(m_log.Text(), "");
}

// A start that fails logs the program and the command line; where the
// platform cannot start the program (here: there is none) the launch gives
// false.
TEST_F(PushRegistryTest, LaunchStartsTheVmOfOstridDirWithTheNames) {
  const struct {
    const char* pszName;
    std::optional<std::u16string> dir;
    std::string exeFile;
  } kCases[] = {
      {"Ostrid_Dir set", u"\\Ostrid", "\\Ostrid\\Ostrid_VM.exe"},
      {"Ostrid_Dir absent", std::nullopt, "\\Ostrid_VM.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Ostrid");
    testsupport::WritePushEntry(u"5000", u"+44*\tSuite\tVendor\tMyClass");
    if (c.dir) testsupport::WriteSettingString(u"Ostrid_Dir", *c.dir);
    m_log.Clear();
    EXPECT_FALSE(LaunchPushedMIDlet(5000, u"+4471234567", SenderKind::kNumber));
    const std::string strPrefix = "[ERROR][LaunchProcess]CreateProcess(strExeFile=" + c.exeFile +
                                  ", strCmdLine=-SuiteName \"Suite\" -VendorName \"Vendor\" -MIDletClass "
                                  "\"MyClass\") failed, err=";
    const std::string strText = m_log.Text();
    ASSERT_TRUE(strText.starts_with(strPrefix)) << strText;
    const std::string strRest = strText.substr(strPrefix.size());
    EXPECT_EQ(strRest.find_first_not_of("0123456789"), strRest.size() - 1) << strText;
    EXPECT_TRUE(strRest.ends_with("\n")) << strText;
  }
}

TEST_F(PushRegistryTest, LaunchProcessLogsItsArgumentsAndTheErrorWhenTheStartFails) {
  EXPECT_FALSE(LaunchProcess(u"\\No\\Such.exe", u"-a \"b c\""));
  const std::string strPrefix =
      "[ERROR][LaunchProcess]CreateProcess(strExeFile=\\No\\Such.exe, strCmdLine=-a \"b c\") failed, err=";
  EXPECT_TRUE(m_log.Text().starts_with(strPrefix)) << m_log.Text();
}

}  // namespace
