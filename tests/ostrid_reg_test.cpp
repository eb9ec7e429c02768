// `ostrid reg` as a real process: query output, add with its data syntax,
// delete, export and import, the non-interactive rules, errors and help.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TempDevice;
using Bytes = std::vector<BYTE>;

// A REG_SZ's data (by default with its terminator).
Bytes Sz(const std::u16string& text, bool terminator = true) {
  std::string bytes = testsupport::Utf16LeBytes(text, terminator);
  return Bytes(bytes.begin(), bytes.end());
}

RunResult Reg(std::vector<std::string> args) {
  args.insert(args.begin(), "reg");
  return RunTool(args);
}

// A failure: exit status 1 and exactly one line on standard error.
void ExpectOneLineError(const RunResult& r, const std::string& fragment) {
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(0u, r.err.rfind("ostrid: ", 0)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(fragment)) << r.err;
}

struct StoredValue {
  DWORD type;
  Bytes data;
  bool operator==(const StoredValue&) const = default;
};

// Reads one value through the platform call, as the daemon would.
bool ReadValue(const char16_t* path, const char16_t* name, StoredValue* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &value->type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    value->data.assign(size, 0);
    rc = RegQueryValueExW(key, name, nullptr, &value->type, value->data.data(), &size);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Everything below a key: "path|v:value name" -> value, and "path|" for each key.
using Tree = std::map<std::u16string, StoredValue>;

void Collect(HKEY key, const std::u16string& path, Tree* tree) {
  (*tree)[path + u"|"] = {};
  std::u16string name(16384, u'\0');
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = static_cast<DWORD>(name.size()), type = 0, size = 0;
    if (RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    StoredValue value{type, Bytes(size)};
    DWORD nameSize2 = static_cast<DWORD>(name.size());
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key, i, name.data(), &nameSize2, nullptr, &type, value.data.data(), &size));
    (*tree)[path + u"|v:" + name.substr(0, nameSize)] = value;
  }
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::u16string child = name.substr(0, nameSize);
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &sub));
    Collect(sub, path + u"\\" + child, tree);
    RegCloseKey(sub);
  }
}

Tree CollectTree(const char16_t* path) {
  Tree tree;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return tree;
  Collect(key, path, &tree);
  RegCloseKey(key);
  return tree;
}

void SetValue(const char16_t* path, const char16_t* name, DWORD type, const Bytes& data) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())));
  RegCloseKey(key);
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs `ostrid args...` with the device root and registry.db read-only: by
// their modes for a user, and for root (whom modes do not stop) in a private
// mount namespace under a read-only bind mount of the root. Sets *skipped
// when neither can be had here.
RunResult RegOnReadOnlyDevice(const TempDevice& device, const std::vector<std::string>& args, bool* skipped) {
  std::vector<std::string> command = {testsupport::ToolPath(), "reg"};
  command.insert(command.end(), args.begin(), args.end());
  *skipped = false;
  if (::getuid() != 0) {
    const std::string db = device.Root() + "/registry.db";
    ::chmod(db.c_str(), 0400);
    ::chmod(device.Root().c_str(), 0500);
    RunResult r = testsupport::RunProgram(command[0], {command.begin() + 1, command.end()});
    ::chmod(device.Root().c_str(), 0700);
    ::chmod(db.c_str(), 0600);
    return r;
  }
  if (testsupport::RunProgram("unshare", {"-rm", "true"}).exitStatus != 0) {
    *skipped = true;
    return {};
  }
  std::vector<std::string> unshare = {"-rm", "sh", "-c",
                                      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                      device.Root()};
  unshare.insert(unshare.end(), command.begin(), command.end());
  return testsupport::RunProgram("unshare", unshare);
}

// ---------------------------------------------------------------- query and add

TEST(RegTool, AddedDwordIsQueriedAsHex) {
  TempDevice device;
  RunResult add = Reg({"add", "HKCU\\Software\\Ostrid", "/v", "TraceLog", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(0, add.exitStatus) << add.err;
  EXPECT_EQ("", add.err);
  RunResult query = Reg({"query", "HKCU\\Software\\Ostrid", "/v", "TraceLog"});
  ASSERT_EQ(0, query.exitStatus) << query.err;
  EXPECT_EQ("HKEY_CURRENT_USER\\Software\\Ostrid\n    TraceLog    REG_DWORD    0x1\n\n", query.out);
  StoredValue value;
  ASSERT_TRUE(ReadValue(u"Software\\Ostrid", u"TraceLog", &value));
  EXPECT_EQ((StoredValue{REG_DWORD, {1, 0, 0, 0}}), value);
}

TEST(RegTool, PushEntryKeepsItsTabsAndTerminator) {
  TempDevice device;
  RunResult add = Reg(
      {"add", "HKCU\\Software\\Ostrid\\PushRegistry\\sms", "/v", "5000", "/d", "*\tSuite\tVendor\tMyClass"});
  ASSERT_EQ(0, add.exitStatus) << add.err;
  EXPECT_EQ("", add.err);
  StoredValue value;
  ASSERT_TRUE(ReadValue(u"Software\\Ostrid\\PushRegistry\\sms", u"5000", &value));
  EXPECT_EQ(REG_SZ, value.type);
  EXPECT_EQ(Sz(u"*\tSuite\tVendor\tMyClass"), value.data);
  EXPECT_EQ(46u, value.data.size());  // 22 characters and the terminator
}

// /d text is literal, so "\\t" typed for a TAB reaches a push entry as a
// backslash and a t: the entry is written, with a warning that says how to
// write one. Other keys, and other types, get no warning.
TEST(RegTool, PushEntryWithoutTabIsWrittenWithAWarning) {
  const std::string kWarning =
      "ostrid: warning: this push entry holds no TAB, so the daemon cannot read its four fields (ostrid push add "
      "writes one)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"HKCU\\Software\\Ostrid\\PushRegistry\\sms", "/v", "5000", "/d", "*\\tS\\tV\\tC"}, kWarning},
      {{"hkey_current_user\\software\\ostrid\\pushregistry\\SMS", "/v", "5000", "/d", "x"}, kWarning},
      {{"HKCU\\Software\\Ostrid\\PushRegistry\\sms", "/v", "5000", "/d", "*\tS\tV\tC"}, ""},
      {{"HKCU\\Software\\Ostrid\\PushRegistry\\sms", "/v", "5000", "/t", "REG_DWORD", "/d", "1"}, ""},
      {{"HKCU\\Software\\Ostrid", "/v", "Ostrid_Dir", "/d", "\\temp"}, ""},
      {{"HKLM\\Software\\Ostrid\\PushRegistry\\sms", "/v", "5000", "/d", "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    TempDevice device;
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult add = Reg(args);
    EXPECT_EQ(0, add.exitStatus);
    EXPECT_EQ(c.err, add.err);
  }
  TempDevice device;
  ASSERT_EQ(0, Reg({"add", "HKCU\\Software\\Ostrid\\PushRegistry\\sms", "/v", "5000", "/d", "*\\tS"}).exitStatus);
  StoredValue value;
  ASSERT_TRUE(ReadValue(u"Software\\Ostrid\\PushRegistry\\sms", u"5000", &value));
  EXPECT_EQ(Sz(u"*\\tS"), value.data);
}

TEST(RegTool, DataOfEachType) {
  struct Case {
    std::string type, data;
    StoredValue expected;
  };
  const std::vector<Case> cases = {
      {"REG_SZ", "\\Storage\\Ostrid", {REG_SZ, Sz(u"\\Storage\\Ostrid")}},
      // Taken literally: a folder that begins with t, backslashes doubled or not.
      {"REG_SZ", "\\temp", {REG_SZ, Sz(u"\\temp")}},
      {"REG_SZ", "a\\\\tb\\0\\n", {REG_SZ, Sz(u"a\\\\tb\\0\\n")}},
      {"REG_SZ", "a\tb", {REG_SZ, Sz(u"a\tb")}},
      {"REG_SZ", "", {REG_SZ, Sz(u"")}},
      {"reg_sz", "\xC3\xA9t\xC3\xA9", {REG_SZ, Sz(u"\u00E9t\u00E9")}},
      {"REG_EXPAND_SZ", "%HOME%\\tx", {REG_EXPAND_SZ, Sz(u"%HOME%\\tx")}},
      {"REG_MULTI_SZ", "a\\0bc", {REG_MULTI_SZ, Sz(std::u16string(u"a\0bc\0", 5))}},
      {"REG_MULTI_SZ", "\\tmp\\0\\x", {REG_MULTI_SZ, Sz(std::u16string(u"\\tmp\0\\x\0", 8))}},
      {"REG_MULTI_SZ", "", {REG_MULTI_SZ, Sz(u"")}},
      {"REG_DWORD", "28", {REG_DWORD, {28, 0, 0, 0}}},
      {"REG_DWORD", "0x1C", {REG_DWORD, {28, 0, 0, 0}}},
      {"REG_DWORD", "4294967295", {REG_DWORD, {255, 255, 255, 255}}},
      {"REG_DWORD", "0xdeadBEEF", {REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}}},
      {"REG_BINARY", "00fF10", {REG_BINARY, {0x00, 0xFF, 0x10}}},
      {"REG_BINARY", "", {REG_BINARY, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    TempDevice device;
    RunResult add = Reg({"add", "HKCU\\K", "/v", "V", "/t", c.type, "/d", c.data});
    ASSERT_EQ(0, add.exitStatus) << add.err;
    StoredValue value;
    ASSERT_TRUE(ReadValue(u"K", u"V", &value));
    EXPECT_EQ(c.expected, value);
  }
}

// /s chooses the separator of REG_MULTI_SZ strings; \0 is then literal text.
TEST(RegTool, MultiStringSeparatorIsChosenWithS) {
  const struct {
    std::string separator, data;
    std::u16string stored;
  } cases[] = {
      {",", "a,b\\0c", std::u16string(u"a\0b\\0c\0", 7)},
      {"::", "one::two", std::u16string(u"one\0two\0", 8)},
      {",", "", std::u16string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.separator + " " + c.data);
    TempDevice device;
    RunResult add = Reg({"add", "HKCU\\K", "/v", "V", "/t", "REG_MULTI_SZ", "/s", c.separator, "/d", c.data});
    ASSERT_EQ(0, add.exitStatus) << add.err;
    StoredValue value;
    ASSERT_TRUE(ReadValue(u"K", u"V", &value));
    EXPECT_EQ((StoredValue{REG_MULTI_SZ, Sz(c.stored)}), value);
  }
  const std::vector<std::vector<std::string>> refused = {
      {"/v", "V", "/s", ",", "/d", "a,b"},
      {"/v", "V", "/t", "REG_MULTI_SZ", "/s", "", "/d", "a"},
      {"/v", "V", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,,b"},
      {"/v", "V", "/t", "REG_MULTI_SZ", "/d", "a", "/s"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    TempDevice device;
    std::vector<std::string> command = {"add", "HKCU\\K"};
    command.insert(command.end(), args.begin(), args.end());
    ExpectOneLineError(Reg(command), "reg add: ");
    StoredValue value;
    EXPECT_FALSE(ReadValue(u"K", u"V", &value));
  }
}

TEST(RegTool, MalformedDataIsRefusedAndNothingWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REG_DWORD", "-1"},          {"REG_DWORD", "0x"},      {"REG_DWORD", "0x123456789"}, {"REG_DWORD", "4294967296"},
      {"REG_DWORD", "12abc"},       {"REG_DWORD", ""},        {"REG_BINARY", "012"},        {"REG_BINARY", "0g"},
      {"REG_MULTI_SZ", "a\\0\\0b"}, {"REG_MULTI_SZ", "a\\0"}, {"REG_QWORD", "1"},
  };
  for (const auto& [type, data] : cases) {
    SCOPED_TRACE(type + " " + data);
    TempDevice device;
    ExpectOneLineError(Reg({"add", "HKCU\\K", "/v", "V", "/t", type, "/d", data}), "reg add: ");
    StoredValue value;
    EXPECT_FALSE(ReadValue(u"K", u"V", &value));
  }
}

TEST(RegTool, QueryListsValuesThenSubkeysAndRecursesWithS) {
  TempDevice device;
  SetValue(u"Software\\Ostrid", u"Ostrid_Dir", REG_SZ, Sz(u"\\Ostrid"));
  SetValue(u"Software\\Ostrid", u"", REG_SZ, Sz(u"default"));
  SetValue(u"Software\\Ostrid", u"Multi", REG_MULTI_SZ, Sz(std::u16string(u"a\0b\0", 4)));
  SetValue(u"Software\\Ostrid", u"Bin", REG_BINARY, {0xAB, 0x01});
  SetValue(u"Software\\Ostrid\\PushRegistry\\sms", u"5000", REG_SZ, Sz(u"x"));
  RunResult flat = Reg({"query", "hkcu\\software\\Ostrid"});
  ASSERT_EQ(0, flat.exitStatus) << flat.err;
  EXPECT_EQ(
      "HKEY_CURRENT_USER\\software\\Ostrid\n"
      "    Ostrid_Dir    REG_SZ    \\Ostrid\n"
      "    (Default)    REG_SZ    default\n"
      "    Multi    REG_MULTI_SZ    a\\0b\n"
      "    Bin    REG_BINARY    AB01\n"
      "\n"
      "HKEY_CURRENT_USER\\software\\Ostrid\\PushRegistry\n",
      flat.out);
  RunResult deep = Reg({"query", "HKEY_CURRENT_USER\\Software\\Ostrid\\PushRegistry", "/s"});
  ASSERT_EQ(0, deep.exitStatus) << deep.err;
  EXPECT_EQ(
      "HKEY_CURRENT_USER\\Software\\Ostrid\\PushRegistry\n"
      "\n"
      "HKEY_CURRENT_USER\\Software\\Ostrid\\PushRegistry\\sms\n"
      "    5000    REG_SZ    x\n"
      "\n",
      deep.out);
  RunResult byDefault = Reg({"query", "HKCU\\Software\\Ostrid", "/ve"});
  ASSERT_EQ(0, byDefault.exitStatus) << byDefault.err;
  EXPECT_EQ("HKEY_CURRENT_USER\\Software\\Ostrid\n    (Default)    REG_SZ    default\n\n", byDefault.out);
}

TEST(RegTool, QueryOfMissingKeysAndValuesFails) {
  TempDevice device;
  ExpectOneLineError(Reg({"query", "HKCU\\Software\\Ostrid"}), "not found");
  SetValue(u"Software\\Ostrid", u"TraceLog", REG_DWORD, {1, 0, 0, 0});
  ExpectOneLineError(Reg({"query", "HKCU\\Software\\Ostrid", "/v", "RunWmaTck"}), "'RunWmaTck' not found");
  ExpectOneLineError(Reg({"query", "HKCU\\Software\\Ostrid", "/ve"}), "default value not found");
}

// ---------------------------------------------------------------- no prompts

TEST(RegTool, WithoutFAddKeepsTheValueAndDeleteDeletesNothing) {
  TempDevice device;
  SetValue(u"Software\\Ostrid", u"TraceLog", REG_DWORD, {1, 0, 0, 0});
  RunResult add = RunTool({"reg", "add", "HKCU\\Software\\Ostrid", "/v", "tracelog", "/t", "REG_DWORD", "/d", "2"}, {},
                          60, "y\n");
  ExpectOneLineError(add, "/f");
  StoredValue value;
  ASSERT_TRUE(ReadValue(u"Software\\Ostrid", u"TraceLog", &value));
  EXPECT_EQ((Bytes{1, 0, 0, 0}), value.data);

  ExpectOneLineError(RunTool({"reg", "delete", "HKCU\\Software\\Ostrid"}, {}, 60, "y\n"), "/f");
  ExpectOneLineError(Reg({"delete", "HKCU\\Software\\Ostrid", "/v", "TraceLog"}), "/f");
  EXPECT_TRUE(ReadValue(u"Software\\Ostrid", u"TraceLog", &value));

  // A new value or a new key needs no /f.
  EXPECT_EQ(0, Reg({"add", "HKCU\\Software\\Ostrid", "/v", "Other", "/d", "x"}).exitStatus);
  EXPECT_EQ(0, Reg({"add", "HKCU\\Software\\Ostrid"}).exitStatus);
  EXPECT_EQ(0, Reg({"add", "HKCU\\Software\\Ostrid", "/v", "TraceLog", "/t", "REG_DWORD", "/d", "2", "/F"}).exitStatus);
  ASSERT_TRUE(ReadValue(u"Software\\Ostrid", u"TraceLog", &value));
  EXPECT_EQ((Bytes{2, 0, 0, 0}), value.data);
}

TEST(RegTool, DeleteValueAllValuesOrTheWholeKey) {
  TempDevice device;
  SetValue(u"Software\\Ostrid", u"A", REG_DWORD, {1, 0, 0, 0});
  SetValue(u"Software\\Ostrid", u"B", REG_DWORD, {2, 0, 0, 0});
  SetValue(u"Software\\Ostrid", u"", REG_SZ, Sz(u"d"));
  SetValue(u"Software\\Ostrid\\Sub", u"C", REG_DWORD, {3, 0, 0, 0});
  StoredValue value;
  ASSERT_EQ(0, Reg({"delete", "HKCU\\Software\\Ostrid", "/v", "a", "/f"}).exitStatus);
  EXPECT_FALSE(ReadValue(u"Software\\Ostrid", u"A", &value));
  EXPECT_TRUE(ReadValue(u"Software\\Ostrid", u"B", &value));
  ExpectOneLineError(Reg({"delete", "HKCU\\Software\\Ostrid", "/v", "A", "/f"}), "not found");
  ASSERT_EQ(0, Reg({"delete", "HKCU\\Software\\Ostrid", "/ve", "/f"}).exitStatus);
  EXPECT_FALSE(ReadValue(u"Software\\Ostrid", u"", &value));
  EXPECT_TRUE(ReadValue(u"Software\\Ostrid", u"B", &value));
  ASSERT_EQ(0, Reg({"delete", "HKCU\\Software\\Ostrid", "/va", "/f"}).exitStatus);
  EXPECT_FALSE(ReadValue(u"Software\\Ostrid", u"B", &value));
  EXPECT_TRUE(ReadValue(u"Software\\Ostrid\\Sub", u"C", &value));
  ASSERT_EQ(0, Reg({"delete", "HKCU\\Software\\Ostrid", "/f"}).exitStatus);
  EXPECT_TRUE(CollectTree(u"Software\\Ostrid").empty());
  ExpectOneLineError(Reg({"delete", "HKCU\\Software\\Ostrid", "/f"}), "not found");
  ExpectOneLineError(Reg({"delete", "HKCU", "/f"}), "root");
}

// ---------------------------------------------------------------- export and import

TEST(RegTool, ExportWritesTheRegedit4Format) {
  TempDevice device;
  SetValue(u"Software\\Ostrid", u"TraceLog", REG_DWORD, {0x1C, 0, 0, 0});
  SetValue(u"Software\\Ostrid", u"Ostrid_Dir", REG_SZ, Sz(u"\\Storage \"Card\""));
  SetValue(u"Software\\Ostrid", u"", REG_EXPAND_SZ, Sz(u"%A%"));
  SetValue(u"Software\\Ostrid\\PushRegistry\\sms", u"5000", REG_MULTI_SZ, Sz(std::u16string(u"a\0", 2)));
  std::string file = device.Root() + "/out.reg";
  RunResult r = Reg({"export", "HKCU\\Software\\Ostrid", file});
  ASSERT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ(
      "REGEDIT4\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Ostrid]\n"
      "\"TraceLog\"=dword:0000001c\n"
      "\"Ostrid_Dir\"=\"\\\\Storage \\\"Card\\\"\"\n"
      "@=hex(2):25,00,41,00,25,00,00,00\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Ostrid\\PushRegistry]\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Ostrid\\PushRegistry\\sms]\n"
      "\"5000\"=hex(7):61,00,00,00,00,00\n"
      "\n",
      testsupport::ReadFileBytes(file));
}

TEST(RegTool, ExportThenImportIntoAFreshDeviceGivesTheSameValues) {
  std::string file;
  Tree original;
  TempDevice source;
  {
    const char16_t* k = u"Software\\Ostrid";
    SetValue(k, u"TraceLog", REG_DWORD, {1, 0, 0, 0});
    SetValue(k, u"Ostrid_Dir", REG_SZ, Sz(u"\\Storage\\Ostrid"));
    SetValue(k, u"Quoted \"name\" \\ =", REG_SZ, Sz(u"say \"hi\" \\ \u00E9\U0001F600"));
    SetValue(k, u"", REG_SZ, Sz(u"default"));
    SetValue(k, u"NoTerminator", REG_SZ, Sz(u"abc", false));
    SetValue(k, u"EmbeddedZero", REG_SZ, Sz(std::u16string(u"a\0b", 3)));
    SetValue(k, u"LineBreak", REG_SZ, Sz(u"a\r\nb"));
    SetValue(k, u"Lone", REG_SZ, Sz(std::u16string(1, char16_t(0xD800))));
    SetValue(k, u"Odd", REG_SZ, {'a'});
    SetValue(k, u"EmptySz", REG_SZ, {});
    SetValue(k, u"Expand", REG_EXPAND_SZ, Sz(u"%HOME%"));
    SetValue(k, u"Multi", REG_MULTI_SZ, Sz(std::u16string(u"one\0two\0", 8)));
    SetValue(k, u"Dword", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE});
    SetValue(k, u"ShortDword", REG_DWORD, {1, 2});
    SetValue(k, u"Binary", REG_BINARY, Bytes(200, 0xA5));
    SetValue(k, u"EmptyBinary", REG_BINARY, {});
    SetValue(k, u"None", REG_NONE, {7});
    SetValue(k, u"Custom", 0x2A, {1, 2, 3});
    SetValue(u"Software\\Ostrid\\PushRegistry\\sms", u"5000", REG_SZ, Sz(u"*\tSuite\tVendor\tMyClass"));
    SetValue(u"Software\\Ostrid\\Empty\\Deeper", u"x", REG_DWORD, {0, 0, 0, 0});
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Ostrid\\NoValues", 0, nullptr, 0, 0,
                                             nullptr, &key, nullptr));
    RegCloseKey(key);
    original = CollectTree(u"Software\\Ostrid");
    file = source.Root() + "/all.reg";
    RunResult r = Reg({"export", "HKCU\\Software\\Ostrid", file});
    ASSERT_EQ(0, r.exitStatus) << r.err;
  }
  ASSERT_EQ(26u, original.size());
  TempDevice target;
  RunResult r = Reg({"import", file});
  ASSERT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ(original, CollectTree(u"Software\\Ostrid"));
}

TEST(RegTool, ImportReadsWrappedHexDeletionsCommentsAndCrLf) {
  TempDevice device;
  SetValue(u"Software\\Old", u"x", REG_DWORD, {1, 0, 0, 0});
  SetValue(u"Software\\Keep", u"gone", REG_DWORD, {1, 0, 0, 0});
  SetValue(u"Software\\Keep", u"stays", REG_DWORD, {1, 0, 0, 0});
  std::string file = device.Root() + "/in.reg";
  WriteText(file,
            "REGEDIT4\r\n"
            "\r\n"
            "; a comment\r\n"
            "[-HKEY_CURRENT_USER\\Software\\Old]\r\n"
            "\r\n"
            "[HKCU\\Software\\Keep]\r\n"
            "\"gone\"=-\r\n"
            "\"bin\"=hex:01,02,\\\r\n"
            "  03,04\r\n"
            "\"num\" = dword:DEADBEEF\r\n"
            "@=\"with = sign\"\r\n");
  RunResult r = Reg({"import", file});
  ASSERT_EQ(0, r.exitStatus) << r.err;
  EXPECT_TRUE(CollectTree(u"Software\\Old").empty());
  StoredValue value;
  EXPECT_FALSE(ReadValue(u"Software\\Keep", u"gone", &value));
  EXPECT_TRUE(ReadValue(u"Software\\Keep", u"stays", &value));
  ASSERT_TRUE(ReadValue(u"Software\\Keep", u"bin", &value));
  EXPECT_EQ((StoredValue{REG_BINARY, {1, 2, 3, 4}}), value);
  ASSERT_TRUE(ReadValue(u"Software\\Keep", u"num", &value));
  EXPECT_EQ((StoredValue{REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}}), value);
  ASSERT_TRUE(ReadValue(u"Software\\Keep", u"", &value));
  EXPECT_EQ(Sz(u"with = sign"), value.data);
}

TEST(RegTool, ImportReadsUtf16FilesWithTheVersion5Header) {
  TempDevice device;
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"\u00E9\"=\"\u20AC\"\r\n";
  std::string bytes = "\xFF\xFE" + testsupport::Utf16LeBytes(text);
  std::string file = device.Root() + "/in.reg";
  WriteText(file, bytes);
  RunResult r = Reg({"import", file});
  ASSERT_EQ(0, r.exitStatus) << r.err;
  StoredValue value;
  ASSERT_TRUE(ReadValue(u"K", u"\u00E9", &value));
  EXPECT_EQ(Sz(u"\u20AC"), value.data);
}

TEST(RegTool, MalformedImportChangesNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[HKCU\\K]\n\"a\"=dword:1\n", "REGEDIT4"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"b\"=dword:123456789\n", ":4:"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"b\"=hex:0g\n", ":4:"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"b\"=\"unterminated\n", ":4:"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"b\"=hex:01,\\\n", ":4:"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\nnot a value\n", ":4:"},
      {"REGEDIT4\n\"a\"=dword:1\n", ":2:"},
      {"REGEDIT4\n[HKXX\\K]\n", ":2:"},
      {"REGEDIT4\n[HKCU\\K\n", ":2:"},
      {"REGEDIT4\n[-HKCU]\n", ":2:"},
      // Beyond the registry's limits or cut at a NUL: refused before the
      // first line is written.
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"" + std::string(16384, 'v') + "\"=dword:1\n",
       ":4: a value name longer than 16383 units"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n[HKCU\\K\\" + std::string(256, 'k') + "]\n",
       ":4: a key name longer than 255 units"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n[-HKCU\\K" + Repeat("\\d", 512) + "]\n",
       ":4: a key path deeper than 512 levels"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"b\"=hex:" + Repeat("00,", 1u << 20) + "00\n",
       ":4: data larger than 1 MiB"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n[HKCU\\K" + std::string(1, '\0') + "Evil]\n", ":4: NUL in a key name"},
      {"REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"a" + std::string(1, '\0') + "x\"=\"y\"\n", ":4: NUL in a value name"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    TempDevice device;
    std::string file = device.Root() + "/bad.reg";
    WriteText(file, text);
    ExpectOneLineError(Reg({"import", file}), fragment);
    EXPECT_TRUE(CollectTree(u"K").empty());
  }
  TempDevice device;
  ExpectOneLineError(Reg({"import", device.Root() + "/missing.reg"}), "cannot read");
}

TEST(RegTool, TwoImportsAtOnceLoseNoValue) {
  TempDevice device;
  std::vector<std::string> files;
  for (int p = 0; p < 2; ++p) {
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ostrid\\Race]\n";
    for (int i = 0; i < 500; ++i) {
      text += "\"p" + std::to_string(p) + "_" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
    }
    files.push_back(device.Root() + "/race" + std::to_string(p) + ".reg");
    WriteText(files.back(), text);
  }
  std::vector<RunResult> results(2);
  std::vector<std::thread> runners;
  for (int p = 0; p < 2; ++p) runners.emplace_back([&, p] { results[p] = Reg({"import", files[p]}); });
  for (auto& runner : runners) runner.join();
  for (const RunResult& r : results) EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ(1001u, CollectTree(u"Software\\Ostrid\\Race").size());  // the key and 1000 values
}

TEST(RegTool, ImportOfANameCutAtNulOverwritesNothing) {
  TempDevice device;
  ASSERT_EQ(0, Reg({"add", "HKCU\\Software\\Ostrid", "/v", "Keep", "/d", "kept"}).exitStatus);
  const std::string nul(1, '\0');
  std::string file = device.Root() + "/nul.reg";
  WriteText(file, "REGEDIT4\n[HKCU\\Software\\Ostrid" + nul + "Evil]\n\"Keep" + nul + "x\"=\"overwritten\"\n");
  ExpectOneLineError(Reg({"import", file}), file + ":2: NUL in a key name");
  StoredValue value;
  ASSERT_TRUE(ReadValue(u"Software\\Ostrid", u"Keep", &value));
  EXPECT_EQ((StoredValue{REG_SZ, Sz(u"kept")}), value);
}

// A write that the disk refuses part way (here: the file size limit, as a
// full disk would) takes back the whole import.
TEST(RegTool, ImportFailingOnTheDiskChangesNothing) {
  TempDevice device;
  ASSERT_EQ(0, Reg({"add", "HKCU\\K", "/v", "old", "/d", "kept"}).exitStatus);
  std::string file = device.Root() + "/big.reg";
  WriteText(file, "REGEDIT4\n[HKCU\\K]\n\"old\"=\"replaced\"\n\"first\"=dword:1\n\"big\"=hex:" +
                      Repeat("5a,", 1u << 19) + "5a\n");
  // 1024 blocks of 512 bytes: room for the registry as it is, not for the import.
  RunResult r = testsupport::RunProgram("/bin/sh",
                                        {"-c", "trap '' XFSZ; ulimit -f 1024 && exec \"$0\" reg import \"$1\"",
                                         testsupport::ToolPath(), file});
  ExpectOneLineError(r, "error 1016");
  Tree expected = {{u"K|", {}}, {u"K|v:old", {REG_SZ, Sz(u"kept")}}};
  EXPECT_EQ(expected, CollectTree(u"K"));
  EXPECT_EQ(0, Reg({"import", file}).exitStatus);  // without the limit it fits
  EXPECT_EQ(4u, CollectTree(u"K").size());
}

// Read-only both as the last writer left it (no WAL files) and after a
// reader left its empty WAL files beside the database.
TEST(RegTool, QueryAndExportWorkOnAReadOnlyDevice) {
  TempDevice device;
  ASSERT_EQ(0, Reg({"add", "HKCU\\Software\\Ostrid", "/v", "RunWmaTck", "/t", "REG_DWORD", "/d", "1"}).exitStatus);
  const std::string exported = device.Root() + ".export.reg";  // beside the device, not in it
  for (bool afterAReader : {false, true}) {
    SCOPED_TRACE(afterAReader ? "after a reader" : "as the writer left it");
    if (afterAReader) {
      ASSERT_EQ(0, Reg({"query", "HKCU"}).exitStatus);
      ASSERT_TRUE(std::filesystem::exists(device.Root() + "/registry.db-shm"));
    }
    bool skipped = false;
    RunResult query = RegOnReadOnlyDevice(device, {"query", "HKCU\\Software\\Ostrid"}, &skipped);
    if (skipped) GTEST_SKIP() << "no read-only device here: not root, and no unshare";
    EXPECT_EQ(0, query.exitStatus) << query.err;
    EXPECT_EQ("HKEY_CURRENT_USER\\Software\\Ostrid\n    RunWmaTck    REG_DWORD    0x1\n\n", query.out);
    RunResult exportRun = RegOnReadOnlyDevice(device, {"export", "HKCU\\Software", exported}, &skipped);
    EXPECT_EQ(0, exportRun.exitStatus) << exportRun.err;
    EXPECT_EQ(
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\n[HKEY_CURRENT_USER\\Software\\Ostrid]\n"
        "\"RunWmaTck\"=dword:00000001\n\n",
        testsupport::ReadFileBytes(exported));
    std::remove(exported.c_str());
    ExpectOneLineError(RegOnReadOnlyDevice(device, {"add", "HKCU\\K"}, &skipped), "error 1016");
    ExpectOneLineError(RegOnReadOnlyDevice(device, {"query", "HKCU\\K"}, &skipped), "not found");
  }
}

// A full disk (here: the file size limit) leaves no room for the WAL index a
// reader would make; the query reads all the same.
TEST(RegTool, QueryWorksOnAFullDisk) {
  TempDevice device;
  ASSERT_EQ(0, Reg({"add", "HKCU\\K", "/v", "v", "/t", "REG_DWORD", "/d", "7"}).exitStatus);
  RunResult r = testsupport::RunProgram("/bin/sh",
                                        {"-c", "trap '' XFSZ; ulimit -f 16 && exec \"$0\" reg query 'HKCU\\K'",
                                         testsupport::ToolPath()});
  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ("HKEY_CURRENT_USER\\K\n    v    REG_DWORD    0x7\n\n", r.out);
}

// Whatever stands at registry.db's path that is not a regular file, every
// verb fails at once with a line naming it, and nothing outside changes.
TEST(RegTool, DatabaseThatIsNotARegularFileIsNamed) {
  TempDevice device;
  const std::string db = device.Root() + "/registry.db";
  const std::string outside = device.Root() + ".outside";  // beside the device, not in it
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a symbolic link");
    std::remove(db.c_str());
    WriteText(outside, "keep");
    ASSERT_EQ(0, fifo ? ::mkfifo(db.c_str(), 0600) : ::symlink(outside.c_str(), db.c_str()));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"query", "HKCU"},
                                               {"add", "HKCU\\K"},
                                               {"export", "HKCU", device.Root() + "/out.reg"}}) {
      RunResult r = Reg(args);
      EXPECT_FALSE(r.timedOut);
      ExpectOneLineError(r, db + (fifo ? " is a FIFO" : " is a symbolic link") + ", not a regular file");
    }
    EXPECT_EQ("keep", testsupport::ReadFileBytes(outside));
  }
  std::remove(outside.c_str());
}

// ---------------------------------------------------------------- help and usage

TEST(RegTool, HelpAtEveryLevel) {
  TempDevice device;
  const std::vector<std::vector<std::string>> asks = {
      {"--help"},
      {"-h"},
      {"/?"},
      {"query", "--help"},
      {"add", "--help"},
      {"add", "HKCU\\K", "/?"},
      {"delete", "--help"},
      {"export", "--help"},
      {"import", "--help"},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.back());
    RunResult r = Reg(ask);
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ(0u, r.out.rfind("usage: ostrid reg", 0)) << r.out;
    EXPECT_EQ("", r.err);
  }
  EXPECT_NE(std::string::npos, Reg({"add", "--help"}).out.find("never prompts"));
  EXPECT_TRUE(CollectTree(u"K").empty());
}

TEST(RegTool, UsageErrorsAreOneLine) {
  TempDevice device;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "expects a verb"},
      {{"frobnicate"}, "unknown verb"},
      {{"query"}, "expects one KEY"},
      {{"query", "HKXX\\Software"}, "unknown root"},
      {{"query", "HKCU\\K", "/x"}, "unknown switch"},
      {{"add", "HKCU\\K", "/v"}, "/v needs a value"},
      {{"add", "HKCU\\K", "/d", "1"}, "/t and /d need /v"},
      {{"add", "HKCU\\K", "/v", "a", "/ve"}, "exclude"},
      {{"add", "HKCU\\K", "/v", "a", "/v", "b"}, "twice"},
      {{"delete", "HKCU\\K", "/v", "a", "/va", "/f"}, "exclude"},
      {{"export", "HKCU\\K"}, "expects KEY and FILE"},
      {{"import"}, "expects one FILE"},
  };
  for (const auto& [args, fragment] : cases) {
    SCOPED_TRACE(fragment);
    ExpectOneLineError(Reg(args), fragment);
  }
  EXPECT_TRUE(CollectTree(u"K").empty());
}

}  // namespace
