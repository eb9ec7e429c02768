// Registry settings: what the readers accept (types, sizes, terminators),
// what the writer stores and how it fails (its log lines and the exception of
// SetSettingString), the level-by-level key creation, and values changed by
// another process.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/RegUtil.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"

using testsupport::DebugCapture;
using testsupport::TempDevice;
using testsupport::ToUtf8;
using testsupport::Utf16LeBytes;
using testsupport::WriteRegistryValue;
using testsupport::WriteSettingDword;
using testsupport::WriteSettingString;

namespace {

void WriteRawSetting(const std::u16string& strName, DWORD dwType, const std::string& bytes) {
  WriteRegistryValue(HKEY_CURRENT_USER, kOstridSettingsPath, strName, dwType, bytes.data(),
                     static_cast<DWORD>(bytes.size()));
}

// The stored type and bytes of a setting; false when it cannot be read.
bool ReadRawSetting(const std::u16string& strName, DWORD* pdwType, std::string* pBytes) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kOstridSettingsPath, 0, 0, &hKey) != ERROR_SUCCESS) return false;
  DWORD cbData = 0;
  LONG lResult = RegQueryValueExW(hKey, strName.c_str(), nullptr, pdwType, nullptr, &cbData);
  if (lResult == ERROR_SUCCESS) {
    pBytes->assign(cbData, '\0');
    lResult = RegQueryValueExW(hKey, strName.c_str(), nullptr, pdwType, reinterpret_cast<BYTE*>(pBytes->data()),
                               &cbData);
  }
  RegCloseKey(hKey);
  return lResult == ERROR_SUCCESS;
}

class RegUtilTest : public ::testing::Test {
 protected:
  TempDevice m_device;
  DebugCapture m_capture;
};

// ---- Reading DWORD settings ------------------------------------------------

struct DwordCase {
  const char* pszName;
  DWORD dwType;
  std::string bytes;
  DWORD dwExpected;
};

class GetSettingDwordCases : public RegUtilTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(GetSettingDwordCases, AcceptsOnlyAFourByteDword) {
  WriteRawSetting(u"RunWmaTck", GetParam().dwType, GetParam().bytes);
  EXPECT_EQ(GetSettingDword(u"RunWmaTck"), GetParam().dwExpected);
  EXPECT_TRUE(m_capture.Lines().empty()) << "reads never log";
}

INSTANTIATE_TEST_SUITE_P(
    Values, GetSettingDwordCases,
    ::testing::Values(DwordCase{"One", REG_DWORD, std::string("\x01\0\0\0", 4), 1},
                      DwordCase{"LittleEndian", REG_DWORD, std::string("\x1C\x69\0\x80", 4), 0x8000691Cu},
                      DwordCase{"Max", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4), 0xFFFFFFFFu},
                      DwordCase{"TwoBytes", REG_DWORD, std::string("\x01\0", 2), 0},
                      DwordCase{"EightBytes", REG_DWORD, std::string("\x01\0\0\0\0\0\0\0", 8), 0},
                      DwordCase{"NoBytes", REG_DWORD, std::string(), 0},
                      DwordCase{"StringOne", REG_SZ, Utf16LeBytes(u"1", true), 0},
                      DwordCase{"BinaryFourBytes", REG_BINARY, std::string("\x01\0\0\0", 4), 0}),
    [](const ::testing::TestParamInfo<DwordCase>& info) { return std::string(info.param.pszName); });

TEST_F(RegUtilTest, MissingKeyOrValueReadsAsDefault) {
  EXPECT_EQ(GetSettingDword(u"TraceLog"), 0u);
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), u"");
  WriteSettingDword(u"Other", 5);
  EXPECT_EQ(GetSettingDword(u"TraceLog"), 0u);
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), u"");
  EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(RegUtilTest, ValueNamesIgnoreCase) {
  WriteSettingDword(u"TraceLog", 1);
  EXPECT_EQ(GetSettingDword(u"tracelog"), 1u);
}

// ---- Reading string settings -----------------------------------------------

struct StringCase {
  const char* pszName;
  DWORD dwType;
  std::string bytes;
  bool bFound;
  std::u16string strExpected;
};

class GetStringCases : public RegUtilTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(GetStringCases, AcceptsOnlyANonEmptyRegSz) {
  const StringCase& c = GetParam();
  WriteRawSetting(u"Ostrid_Dir", c.dwType, c.bytes);
  std::u16string strValue = u"unchanged";
  EXPECT_EQ(RegUtil::GetString(HKEY_CURRENT_USER, kOstridSettingsPath, u"Ostrid_Dir", &strValue), c.bFound);
  if (c.bFound) {
    EXPECT_EQ(strValue, c.strExpected);
  }
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), c.bFound ? c.strExpected : u"");
  EXPECT_TRUE(m_capture.Lines().empty()) << "reads never log";
}

INSTANTIATE_TEST_SUITE_P(
    Values, GetStringCases,
    ::testing::Values(StringCase{"Text", REG_SZ, Utf16LeBytes(u"\\Program Files\\Ostrid", true), true,
                                 u"\\Program Files\\Ostrid"},
                      StringCase{"OneCharacter", REG_SZ, Utf16LeBytes(u"x", true), true, u"x"},
                      StringCase{"NonAscii", REG_SZ, Utf16LeBytes(u"\u00E9\u20AC", true), true, u"\u00E9\u20AC"},
                      StringCase{"Empty", REG_SZ, Utf16LeBytes(u"", true), false, u""},
                      StringCase{"NoBytes", REG_SZ, std::string(), false, u""},
                      StringCase{"OneByte", REG_SZ, std::string("a", 1), false, u""},
                      StringCase{"ThreeBytes", REG_SZ, std::string("a\0\0", 3), false, u""},
                      // Without a terminator counted, the last character is taken for it.
                      StringCase{"NoTerminator", REG_SZ, Utf16LeBytes(u"abc", false), true, u"ab"},
                      // An odd size: the characters that fit in (n - 2) / 2.
                      StringCase{"OddSize", REG_SZ, Utf16LeBytes(u"abc", false) + std::string("\0", 1), true, u"ab"},
                      StringCase{"ExpandSz", REG_EXPAND_SZ, Utf16LeBytes(u"%TEMP%", true), false, u""},
                      StringCase{"MultiSz", REG_MULTI_SZ, Utf16LeBytes(u"a", true) + std::string(2, '\0'), false, u""},
                      StringCase{"Dword", REG_DWORD, std::string("\x01\0\0\0", 4), false, u""}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.pszName); });

TEST_F(RegUtilTest, LongStringsAreReadWhole) {
  std::u16string strLong(5000, u'z');
  WriteSettingString(u"Ostrid_Dir", strLong);
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), strLong);
}

TEST_F(RegUtilTest, GetStringReadsAnyKey) {
  WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", u"5000", REG_SZ,
                     Utf16LeBytes(u"suite\tvendor\tMidlet\t*", true).data(), 44);
  std::u16string strEntry;
  EXPECT_TRUE(RegUtil::GetString(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", u"5000", &strEntry));
  EXPECT_EQ(strEntry, u"suite\tvendor\tMidlet\t*");
  EXPECT_FALSE(RegUtil::GetString(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", u"5001", &strEntry));
}

TEST_F(RegUtilTest, ReadsThroughABadRootFailQuietly) {
  HKEY hBogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234));
  DWORD dwValue = 0;
  std::u16string strValue;
  EXPECT_FALSE(RegUtil::GetDword(hBogus, kOstridSettingsPath, u"TraceLog", &dwValue));
  EXPECT_FALSE(RegUtil::GetString(hBogus, kOstridSettingsPath, u"Ostrid_Dir", &strValue));
  EXPECT_FALSE(RegUtil::GetDword(HKEY_CURRENT_USER, kOstridSettingsPath, u"TraceLog", nullptr));
  EXPECT_FALSE(RegUtil::GetString(HKEY_CURRENT_USER, kOstridSettingsPath, u"Ostrid_Dir", nullptr));
}

// ---- Writing ---------------------------------------------------------------

TEST_F(RegUtilTest, SetSettingStringCreatesTheKeyOnAFreshDevice) {
  SetSettingString(u"OstridDaemon", u"10.0.0.1:27021");
  DWORD dwType = 0;
  std::string bytes;
  ASSERT_TRUE(ReadRawSetting(u"OstridDaemon", &dwType, &bytes));
  EXPECT_EQ(dwType, REG_SZ);
  EXPECT_EQ(bytes, Utf16LeBytes(u"10.0.0.1:27021", true)) << "the terminator is counted";
  EXPECT_EQ(GetSettingString(u"OstridDaemon"), u"10.0.0.1:27021");
  EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(RegUtilTest, SetStringReplacesAValueOfAnotherType) {
  WriteSettingDword(u"OstridDaemon", 7);
  SetSettingString(u"OstridDaemon", u"");
  DWORD dwType = 0;
  std::string bytes;
  ASSERT_TRUE(ReadRawSetting(u"OstridDaemon", &dwType, &bytes));
  EXPECT_EQ(dwType, REG_SZ);
  EXPECT_EQ(bytes, std::string(2, '\0'));
  EXPECT_EQ(GetSettingString(u"OstridDaemon"), u"") << "an empty string reads as absent";
}

TEST_F(RegUtilTest, SetStringLevelByLevelCreatesEachKey) {
  EXPECT_TRUE(
      RegUtil::SetString(HKEY_CURRENT_USER, u"\\Software\\Ostrid\\PushRegistry\\sms", u"5000", u"a\tb\tc\td", true));
  std::u16string strValue;
  EXPECT_TRUE(RegUtil::GetString(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", u"5000", &strValue));
  EXPECT_EQ(strValue, u"a\tb\tc\td");
  EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(RegUtilTest, CreateKeyRecursivelyHoldsTheLastKey) {
  RegUtil regObj;
  EXPECT_EQ(regObj.CreateKeyRecursively(HKEY_CURRENT_USER, u"\\A\\B\\C"), ERROR_SUCCESS);
  ASSERT_NE(regObj.GetHandle(), nullptr);
  const std::string bytes = Utf16LeBytes(u"v", true);
  EXPECT_EQ(regObj.SetValue(u"n", REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()), 4), ERROR_SUCCESS);
  EXPECT_EQ(regObj.Close(), ERROR_SUCCESS);
  EXPECT_EQ(regObj.GetHandle(), nullptr);
  std::u16string strValue;
  EXPECT_TRUE(RegUtil::GetString(HKEY_CURRENT_USER, u"A\\B\\C", u"n", &strValue));
  EXPECT_EQ(strValue, u"v");

  // An empty path opens nothing.
  EXPECT_EQ(regObj.CreateKeyRecursively(HKEY_CURRENT_USER, u""), ERROR_SUCCESS);
  EXPECT_EQ(regObj.GetHandle(), nullptr);
  EXPECT_NE(regObj.Open(HKEY_CURRENT_USER, u"A\\Missing"), ERROR_SUCCESS);
  EXPECT_EQ(regObj.Open(HKEY_CURRENT_USER, u"A\\B"), ERROR_SUCCESS);
}

TEST_F(RegUtilTest, SetStringReportsEachFailure) {
  std::u16string strLongKey(300, u'k');  // a key name has at most 255 units
  EXPECT_FALSE(RegUtil::SetString(HKEY_CURRENT_USER, u"Software\\" + strLongKey, u"v", u"x", true));
  EXPECT_FALSE(RegUtil::SetString(HKEY_CURRENT_USER, u"Software\\" + strLongKey, u"v", u"x", false));
  std::u16string strHuge(600 * 1024, u'h');  // a value has at most 1 MiB
  EXPECT_FALSE(RegUtil::SetString(HKEY_CURRENT_USER, kOstridSettingsPath, u"Big", strHuge, false));
  std::string strKey = "Software\\" + std::string(300, 'k');
  EXPECT_EQ(m_capture.Text(),
            // The long key name is cut with the line at 254 characters.
            ("[ERROR][RegUtil::SetString]regObj.CreateKeyRecursively(hMainKey=80000001, strPath='" + strKey)
                    .substr(0, 254) +
                "\n" +
                ("[ERROR][RegUtil::SetString]regObj.CreateKey(hMainKey=80000001, strPath='" + strKey).substr(0, 254) +
                "\n"
                "[ERROR][RegUtil::SetString]regObj.SetValue(strPath='Software\\Ostrid', strValueName='Big') failed, "
                "error=87\n");
  DWORD dwType = 0;
  std::string bytes;
  EXPECT_FALSE(ReadRawSetting(u"Big", &dwType, &bytes)) << "nothing is written";
}

TEST_F(RegUtilTest, SetSettingStringThrowsEFailWhenTheRegistryFails) {
  // A registry database that cannot be opened.
  std::filesystem::create_directories(m_device.Root() + "/registry.db");
  try {
    SetSettingString(u"OstridDaemon", u"10.0.0.1:27021");
    FAIL() << "no exception";
  } catch (const HresultException& e) {
    EXPECT_EQ(e.m_hr, E_FAIL);
    EXPECT_EQ(e.getMessage(), u"RegUtil::SetString(strValueName='OstridDaemon', strNewValue='10.0.0.1:27021') failed");
  }
  EXPECT_EQ(m_capture.Text(),
            "[ERROR][RegUtil::SetString]regObj.CreateKey(hMainKey=80000001, strPath='Software\\Ostrid') failed, "
            "error=1016\n");
  // Reads still give their defaults.
  EXPECT_EQ(GetSettingDword(u"TraceLog"), 0u);
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), u"");
}

// ---- Another process -------------------------------------------------------

TEST_F(RegUtilTest, AValueChangedByAnotherProcessIsSeenAtTheNextRead) {
  WriteSettingDword(u"RunWmaTck", 0);
  WriteSettingString(u"Ostrid_Dir", u"\\Old");
  EXPECT_EQ(GetSettingDword(u"RunWmaTck"), 0u);
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), u"\\Old");

  auto r = testsupport::RunTool(
      {"reg", "add", "HKCU\\Software\\Ostrid", "/v", "RunWmaTck", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  r = testsupport::RunTool(
      {"reg", "add", "HKCU\\Software\\Ostrid", "/v", "Ostrid_Dir", "/t", "REG_SZ", "/d", "\\New Dir", "/f"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(GetSettingDword(u"RunWmaTck"), 1u);
  EXPECT_EQ(GetSettingString(u"Ostrid_Dir"), u"\\New Dir");

  r = testsupport::RunTool({"reg", "delete", "HKCU\\Software\\Ostrid", "/v", "RunWmaTck", "/f"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(GetSettingDword(u"RunWmaTck"), 0u);
}

TEST_F(RegUtilTest, AnotherProcessSeesWhatSetSettingStringWrote) {
  SetSettingString(u"OstridDaemon", u"127.0.0.1:27021");
  auto r = testsupport::RunTool({"reg", "query", "HKCU\\Software\\Ostrid", "/v", "OstridDaemon"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("OstridDaemon    REG_SZ    127.0.0.1:27021"), std::string::npos) << r.out;
}

}  // namespace
