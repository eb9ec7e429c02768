// The .reg format unit on its own: well-formed files and their models in
// every encoding the parser reads, malformed files with their line and
// reason, the writer's exact text and what it refuses, round trips, and a
// bounded run of random files through the fuzz target's body.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/strings.h"
#include "tests/fuzz/reg_file_fuzz_body.h"
#include "tests/support/TestSupport.h"
#include "tools/RegFile.h"

namespace {

using tools::ParseRegFile;
using tools::RegBytes;
using tools::RegFile;
using tools::RegKeyPath;
using tools::RegParseError;
using tools::RegRoot;
using tools::RegSection;
using tools::RegValue;
using tools::WriteRegFile;

// A REG_SZ's data, by default with its terminator.
RegBytes Sz(const std::u16string& text, bool terminator = true) {
  std::string bytes = testsupport::Utf16LeBytes(text, terminator);
  return RegBytes(bytes.begin(), bytes.end());
}

RegKeyPath Key(std::vector<std::u16string> parts, RegRoot root = RegRoot::kCurrentUser) {
  return RegKeyPath{root, std::move(parts)};
}

RegValue Set(std::u16string name, DWORD type, RegBytes data) {
  return RegValue{std::move(name), type, std::move(data)};
}

RegValue Remove(std::u16string name) {
  RegValue value;
  value.name = std::move(name);
  value.remove = true;
  return value;
}

RegSection Section(RegKeyPath key, std::vector<RegValue> values) { return RegSection{std::move(key), false, values}; }

RegSection RemoveSection(RegKeyPath key) { return RegSection{std::move(key), true, {}}; }

template <class String>
String RepeatText(const String& piece, std::size_t times) {
  String out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}
std::string Repeat(const std::string& piece, std::size_t times) { return RepeatText(piece, times); }
std::u16string Repeat16(const std::u16string& piece, std::size_t times) { return RepeatText(piece, times); }

// Parses a copy of exactly the input's size, so that AddressSanitizer sees a
// read past its end.
bool Parse(std::string_view text, RegFile* file, RegParseError* error) {
  std::vector<char> exact(text.begin(), text.end());
  return ParseRegFile(std::string_view(exact.data(), exact.size()), file, error);
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string AsUtf16File(const std::string& text) {
  return "\xFF\xFE" + testsupport::Utf16LeBytes(platform::Utf8ToUtf16(text));
}

const char kHead[] = "REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n";

// ---------------------------------------------------------------- well-formed files

struct WellFormedCase {
  std::string label;
  std::string text;
  RegFile model;
};

std::vector<WellFormedCase> WellFormedCases() {
  const RegKeyPath k = Key({u"K"});
  auto oneValue = [&](RegValue value) { return RegFile{{Section(k, {std::move(value)})}}; };
  return {
      {"header only", "REGEDIT4\n", {}},
      {"no final line break", "REGEDIT4", {}},
      {"version 5 header", "Windows Registry Editor Version 5.00\n\n[HKCU\\K]\n", {{Section(k, {})}}},
      {"blank lines and blanks around the header", "\n \t\n  REGEDIT4 \t\n[HKCU\\K]\n", {{Section(k, {})}}},
      {"string", std::string(kHead) + "\"a\"=\"text\"\n", oneValue(Set(u"a", REG_SZ, Sz(u"text")))},
      {"empty string", std::string(kHead) + "\"a\"=\"\"\n", oneValue(Set(u"a", REG_SZ, {0, 0}))},
      {"escapes in text", std::string(kHead) + "\"a\"=\"q\\\"x\\\\y\\tz\\\"\"\n",
       oneValue(Set(u"a", REG_SZ, Sz(u"q\"x\\y\\tz\"")))},
      {"blanks kept inside quotes", std::string(kHead) + "\" a \"=\"  b \"  \t\n",
       oneValue(Set(u" a ", REG_SZ, Sz(u"  b ")))},
      {"name with quotes, backslashes and =", std::string(kHead) + "\"q\\\"n\\\\ = \\x\"=dword:1\n",
       oneValue(Set(u"q\"n\\ = \\x", REG_DWORD, {1, 0, 0, 0}))},
      {"UTF-8 name and text", std::string(kHead) + "\"\xC3\xA9t\xC3\xA9\"=\"\xE2\x82\xAC\xF0\x9F\x98\x80\"\n",
       oneValue(Set(u"\u00E9t\u00E9", REG_SZ, Sz(u"\u20AC\U0001F600")))},
      {"NUL inside text is kept", std::string(kHead) + "\"a\"=\"x" + std::string(1, '\0') + "y\"\n",
       oneValue(Set(u"a", REG_SZ, Sz(std::u16string(u"x\0y", 3))))},
      {"default value", std::string(kHead) + "@=\"d\"\n", oneValue(Set(u"", REG_SZ, Sz(u"d")))},
      {"empty quoted name is the default value", std::string(kHead) + "\"\"=\"d\"\n",
       oneValue(Set(u"", REG_SZ, Sz(u"d")))},
      {"blanks around =", std::string(kHead) + "\"a\" \t= \t\"b\"\n", oneValue(Set(u"a", REG_SZ, Sz(u"b")))},
      {"dword", std::string(kHead) + "\"a\"=dword:0000001c\n", oneValue(Set(u"a", REG_DWORD, {0x1C, 0, 0, 0}))},
      {"dword in any case", std::string(kHead) + "\"a\"=DWORD:dEaDbEeF\n",
       oneValue(Set(u"a", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}))},
      {"dword of one digit", std::string(kHead) + "\"a\"=dword:7\n", oneValue(Set(u"a", REG_DWORD, {7, 0, 0, 0}))},
      {"binary", std::string(kHead) + "\"a\"=hex:00,7f,80,FF\n",
       oneValue(Set(u"a", REG_BINARY, {0, 0x7F, 0x80, 0xFF}))},
      {"empty binary", std::string(kHead) + "\"a\"=hex:\n", oneValue(Set(u"a", REG_BINARY, {}))},
      {"bytes of one digit and blanks around commas", std::string(kHead) + "\"a\"=HEX: 1 ,\ta, 0b\n",
       oneValue(Set(u"a", REG_BINARY, {1, 0x0A, 0x0B}))},
      {"expand string", std::string(kHead) + "\"a\"=hex(2):25,00,41,00,25,00,00,00\n",
       oneValue(Set(u"a", REG_EXPAND_SZ, Sz(u"%A%")))},
      {"multi string", std::string(kHead) + "\"a\"=hex(7):61,00,00,00,62,00,00,00,00,00\n",
       oneValue(Set(u"a", REG_MULTI_SZ, Sz(std::u16string(u"a\0b\0", 4))))},
      {"empty multi string", std::string(kHead) + "\"a\"=hex(7):\n", oneValue(Set(u"a", REG_MULTI_SZ, {}))},
      {"type 0", std::string(kHead) + "\"a\"=hex(0):07\n", oneValue(Set(u"a", REG_NONE, {7}))},
      {"largest type", std::string(kHead) + "\"a\"=Hex(FFFFFFFF):01\n", oneValue(Set(u"a", 0xFFFFFFFFu, {1}))},
      {"string of another type in hex", std::string(kHead) + "\"a\"=hex(1):61,00\n",
       oneValue(Set(u"a", REG_SZ, Sz(u"a", false)))},
      {"continuation lines", std::string(kHead) + "\"a\"=hex:01,02,\\\n  03,\\\n\t04\n",
       oneValue(Set(u"a", REG_BINARY, {1, 2, 3, 4}))},
      {"continuation inside a byte list item", std::string(kHead) + "\"a\"=hex(3):01,0\\\n2\n",
       oneValue(Set(u"a", REG_BINARY, {1, 2}))},
      {"delete a value", std::string(kHead) + "\"a\"=-\n@= -\n", RegFile{{Section(k, {Remove(u"a"), Remove(u"")})}}},
      {"delete a key", "REGEDIT4\n[-HKEY_CURRENT_USER\\K\\Sub]\n", {{RemoveSection(Key({u"K", u"Sub"}))}}},
      {"comments and blank lines", std::string(kHead) + "; c\n\n  ;\"a\"=broken\n\"a\"=dword:1\n",
       oneValue(Set(u"a", REG_DWORD, {1, 0, 0, 0}))},
      {"roots short and long, any case",
       "REGEDIT4\n[hkcr]\n[HKEY_current_USER]\n[HKLM\\A]\n[HKEY_USERS\\B]\n",
       {{Section(Key({}, RegRoot::kClassesRoot), {}), Section(Key({}), {}),
         Section(Key({u"A"}, RegRoot::kLocalMachine), {}), Section(Key({u"B"}, RegRoot::kUsers), {})}}},
      {"empty names on a key path are skipped", "REGEDIT4\n[HKCU\\\\a\\\\\\b\\]\n", {{Section(Key({u"a", u"b"}), {})}}},
      {"odd key names are names", "REGEDIT4\n[HKCU\\..\\ x \\y]]\n", {{Section(Key({u"..", u" x ", u"y]"}), {})}}},
      {"later entries of the same name are kept in order",
       "REGEDIT4\n[HKCU\\K]\n\"a\"=dword:1\n\"A\"=dword:2\n[HKCU\\K]\n",
       {{Section(k, {Set(u"a", REG_DWORD, {1, 0, 0, 0}), Set(u"A", REG_DWORD, {2, 0, 0, 0})}), Section(k, {})}}},
  };
}

TEST(RegFileParse, WellFormedFilesInEveryEncoding) {
  for (const WellFormedCase& c : WellFormedCases()) {
    const bool utf8 = platform::Utf16ToUtf8(platform::Utf8ToUtf16(c.text)) == c.text;
    std::vector<std::pair<std::string, std::string>> encodings = {{"LF", c.text},
                                                                  {"CRLF", WithCrLf(c.text)},
                                                                  {"UTF-8 BOM", "\xEF\xBB\xBF" + c.text}};
    if (utf8) {
      encodings.push_back({"UTF-16", AsUtf16File(c.text)});
      encodings.push_back({"UTF-16 CRLF", AsUtf16File(WithCrLf(c.text))});
    }
    for (const auto& [encoding, bytes] : encodings) {
      SCOPED_TRACE(c.label + ", " + encoding);
      RegFile file;
      RegParseError error;
      ASSERT_TRUE(Parse(bytes, &file, &error)) << error.line << ": " << error.reason;
      EXPECT_EQ(c.model, file);
    }
  }
}

TEST(RegFileParse, HugeValuesOnOneLineAndOverManyLines) {
  const RegBytes data(1 << 20, 0xA5);
  std::string oneLine = std::string(kHead) + "\"a\"=hex:";
  std::string wrapped = oneLine;
  for (std::size_t i = 0; i < data.size(); ++i) {
    oneLine += i == 0 ? "a5" : ",a5";
    wrapped += i == 0 ? "a5" : i % 16 == 0 ? ",\\\n  a5" : ",a5";
  }
  for (const std::string* text : {&oneLine, &wrapped}) {
    RegFile file;
    RegParseError error;
    ASSERT_TRUE(Parse(*text, &file, &error)) << error.line << ": " << error.reason;
    EXPECT_EQ((RegFile{{Section(Key({u"K"}), {Set(u"a", REG_BINARY, data)})}}), file);
  }
}

// ---------------------------------------------------------------- malformed files

TEST(RegFileParse, MalformedFilesAreRefusedWithLineAndReason) {
  const std::string noHeader = "not a registry export file (no REGEDIT4 header)";
  const std::string nul(1, '\0');
  const std::u16string loneHigh(1, char16_t(0xD800)), loneLow(1, char16_t(0xDC00));
  const struct {
    std::string text;
    std::size_t line;
    std::string reason;
  } cases[] = {
      {"", 0, noHeader},
      {"\n\n", 0, noHeader},
      {"[HKCU\\K]\n\"a\"=dword:1\n", 0, noHeader},
      {"; comment\nREGEDIT4\n", 0, noHeader},
      {"REGEDIT4 x\n", 0, noHeader},
      {"REGEDIT5\n", 0, noHeader},
      {"\xFF\xFE"
       "R",
       0, noHeader},
      {"REGEDIT4\n[HKCU\\K\n", 2, "malformed key line"},
      {"REGEDIT4\n[]\n", 2, "malformed key line"},
      {"REGEDIT4\n[HKCU\\K] ; c\n", 2, "malformed key line"},
      {"REGEDIT4\n[HKXX\\K]\n", 2, "unknown root in [HKXX\\K]"},
      {"REGEDIT4\n[ HKCU\\K]\n", 2, "unknown root in [ HKCU\\K]"},
      {"REGEDIT4\n[-]\n", 2, "unknown root in []"},
      {"REGEDIT4\n[-HKCU]\n", 2, "a root cannot be deleted"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\\\]\n", 2, "a root cannot be deleted"},
      {"REGEDIT4\n\"a\"=dword:1\n", 2, "value outside a [KEY] section"},
      {"REGEDIT4\n[-HKCU\\K]\n\"a\"=dword:1\n", 3, "value outside a [KEY] section"},
      {std::string(kHead) + "\"a=dword:1\n", 4, "malformed value line"},
      {std::string(kHead) + "\"a\\\"=dword:1\n", 4, "malformed value line"},
      {std::string(kHead) + "\"a\" x=1\n", 4, "malformed value line"},
      {std::string(kHead) + "\"a\"\n", 4, "malformed value line"},
      {std::string(kHead) + "@x=1\n", 4, "malformed value line"},
      {std::string(kHead) + "@\n", 4, "malformed value line"},
      {std::string(kHead) + "a=1\n", 4, "malformed value line"},
      {std::string(kHead) + "=1\n", 4, "malformed value line"},
      {std::string(kHead) + "REGEDIT4\n", 4, "malformed value line"},
      {std::string(kHead) + "\"a\"=\"unterminated\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=\"x\\\"\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=\"x\" y\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=\"x\"\"\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword:\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword:123456789\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword:0x1\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword:-1\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword: 1\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword:1 ; c\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=dword\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:0g\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:123\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:01,\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:,01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:01 02\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:01;02\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex():01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex(x):01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex(123456789):01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex(2:01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex(2) :01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hexx:01\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=qword:1\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=text\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:01,\\\n\n\"b\"=dword:1\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:01,\\\n[HKCU\\X]\n", 4, "malformed data"},
      {std::string(kHead) + "\"a\"=hex:01,\\\n", 4, "hex data ends with a backslash"},
      {std::string(kHead) + "\"a\"=hex:01,\\", 4, "hex data ends with a backslash"},
      {std::string(kHead) + "\"a\"=hex:01,\\\n  02,\\\n", 4, "hex data ends with a backslash"},
      {std::string(kHead) + "\"a\"=hex:01,\\\n  02\n\"b\"=x\n", 6, "malformed data"},
      // Text that cannot be taken as written.
      {std::string(kHead) + "\"a\xFF\"=dword:1\n", 4, "malformed UTF-8"},
      {std::string(kHead) + "\"a\xC0\x80\"=dword:1\n", 4, "malformed UTF-8"},
      {std::string(kHead) + "\"a\"=\"\xED\xA0\x80\"\n", 4, "malformed UTF-8"},
      {std::string(kHead) + "\"a\"=\"\xE2\x82\"\n", 4, "malformed UTF-8"},
      {"REGEDIT4\n[HKCU\\K\xF5]\n", 2, "malformed UTF-8"},
      {std::string(kHead) + "\"a" + nul + "b\"=dword:1\n", 4, "NUL in a value name"},
      {"REGEDIT4\n[HKCU\\a" + nul + "b]\n", 2, "NUL in a key name"},
      // Beyond the registry's limits, counted in UTF-16 units.
      {"REGEDIT4\n[HKCU\\" + std::string(256, 'k') + "]\n", 2, "a key name longer than 255 units"},
      {"REGEDIT4\n[HKCU\\" + Repeat("\xF0\x9F\x98\x80", 128) + "]\n", 2, "a key name longer than 255 units"},
      {"REGEDIT4\n[-HKCU" + Repeat("\\d", 513) + "]\n", 2, "a key path deeper than 512 levels"},
      {std::string(kHead) + "\"" + std::string(16384, 'v') + "\"=-\n", 4, "a value name longer than 16383 units"},
      {std::string(kHead) + "\"a\"=hex:" + Repeat("00,", 1u << 20) + "00\n", 4, "data larger than 1 MiB"},
      {AsUtf16File(kHead) + testsupport::Utf16LeBytes(u"\"" + loneHigh + u"\"=-"), 4,
       "malformed UTF-16 (an unpaired surrogate)"},
      {AsUtf16File(kHead) + testsupport::Utf16LeBytes(u"[HKCU\\" + loneLow + u"]"), 4,
       "malformed UTF-16 (an unpaired surrogate)"},
      {AsUtf16File(std::string(kHead) + "\"a\"=dword:1\n") + "\n", 0, "malformed UTF-16 (an odd number of bytes)"},
      // A problem of structure comes first, wherever the text problem is.
      {std::string(kHead) + "\"a\xFF\"=dword:1\n\"b\"=hex:0g\n", 5, "malformed data"},
      {"\xFF\xFE" + testsupport::Utf16LeBytes(u"[HKCU]\n") + "x", 0, noHeader},
      {std::string(kHead) + "\"a\xFF\"=dword:1\n\"b" + nul + "\"=-\n", 4, "malformed UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RegFile file;
    RegParseError error;
    ASSERT_FALSE(Parse(c.text, &file, &error));
    EXPECT_EQ(c.line, error.line);
    EXPECT_EQ(c.reason, error.reason);
  }
}

TEST(RegFileParse, TheRegistrysLimitsThemselvesAreTaken) {
  // Built by appending: GCC 12 at -O3 warns falsely on "literal" + std::string.
  std::u16string deepest = u"d";
  deepest += Repeat16(u"\\d", 511);
  std::string text = "REGEDIT4\n[HKCU\\";
  text.append(255, 'k').append("]\n[HKCU\\").append(testsupport::ToUtf8(deepest)).append("]\n\"");
  text.append(16383, 'v').append("\"=dword:1\n");
  RegFile file;
  RegParseError error;
  ASSERT_TRUE(Parse(text, &file, &error)) << error.line << ": " << error.reason;
  RegKeyPath deep;
  ASSERT_TRUE(tools::ParseRegKeyPath("HKCU\\" + testsupport::ToUtf8(deepest), &deep));
  EXPECT_EQ((RegFile{{Section(Key({std::u16string(255, u'k')}), {}),
                      Section(deep, {Set(std::u16string(16383, u'v'), REG_DWORD, {1, 0, 0, 0})})}}),
            file);
  EXPECT_EQ(ERROR_SUCCESS, platform::RegCheckEdits(tools::RegFileEdits(file), nullptr));
}

TEST(RegFileEdits, OneEditPerSectionAndValueInFileOrder) {
  using K = platform::RegEditKind;
  const RegFile file{{
      Section(Key({u"A", u"B"}), {Set(u"v", REG_BINARY, {1, 2}), Remove(u"w")}),
      RemoveSection(Key({u"Gone"}, RegRoot::kLocalMachine)),
      Section(Key({}, RegRoot::kUsers), {Set(u"", REG_DWORD, {3, 0, 0, 0})}),
  }};
  const std::vector<platform::RegEdit> edits = tools::RegFileEdits(file);
  const struct {
    K kind;
    HKEY key;
    std::u16string subKey, valueName;
    DWORD type;
    RegBytes data;
  } expected[] = {
      {K::kCreateKey, HKEY_CURRENT_USER, u"A\\B", u"", REG_NONE, {}},
      {K::kSetValue, HKEY_CURRENT_USER, u"A\\B", u"v", REG_BINARY, {1, 2}},
      {K::kDeleteValue, HKEY_CURRENT_USER, u"A\\B", u"w", REG_NONE, {}},
      {K::kDeleteKey, HKEY_LOCAL_MACHINE, u"Gone", u"", REG_NONE, {}},
      {K::kCreateKey, HKEY_USERS, u"", u"", REG_NONE, {}},
      {K::kSetValue, HKEY_USERS, u"", u"", REG_DWORD, {3, 0, 0, 0}},
  };
  ASSERT_EQ(std::size(expected), edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].kind, edits[i].kind);
    EXPECT_EQ(expected[i].key, edits[i].key);
    EXPECT_EQ(expected[i].subKey, edits[i].subKey);
    EXPECT_EQ(expected[i].valueName, edits[i].valueName);
    EXPECT_EQ(expected[i].type, edits[i].type);
    EXPECT_EQ(expected[i].data, edits[i].data);
  }
}

TEST(RegFileParse, LineNumbersCountEveryLineInEveryEncoding) {
  const std::string text = "\n; c\nREGEDIT4\n\n[HKCU\\K]\n\"a\"=hex:01,\\\n  02\n\n\"b\"=dword:x\n";
  for (const std::string& bytes : {text, WithCrLf(text), AsUtf16File(text), "\xEF\xBB\xBF" + text}) {
    RegFile file;
    RegParseError error;
    ASSERT_FALSE(Parse(bytes, &file, &error));
    EXPECT_EQ(0u, error.line);  // the comment stands before the header
  }
  const std::string later = "\nREGEDIT4\n\n[HKCU\\K]\n\"a\"=hex:01,\\\n  02\n\n\"b\"=dword:x\n";
  for (const std::string& bytes : {later, WithCrLf(later), AsUtf16File(later), "\xEF\xBB\xBF" + later}) {
    RegFile file;
    RegParseError error;
    ASSERT_FALSE(Parse(bytes, &file, &error));
    EXPECT_EQ(8u, error.line);
    EXPECT_EQ("malformed data", error.reason);
  }
}

TEST(RegFileParse, IllFormedTextInACommentIsIgnored) {
  const std::u16string lone(1, char16_t(0xDC00));
  for (const std::string& bytes :
       {std::string(kHead) + ";\xFF\n", AsUtf16File(kHead) + testsupport::Utf16LeBytes(u";" + lone)}) {
    RegFile file;
    RegParseError error;
    ASSERT_TRUE(Parse(bytes, &file, &error)) << error.line << ": " << error.reason;
    EXPECT_EQ((RegFile{{Section(Key({u"K"}), {})}}), file);
  }
}

// ---------------------------------------------------------------- key paths

TEST(RegKeyPath, ParsesRootsAndPaths) {
  const struct {
    std::string text;
    RegKeyPath key;
    std::string full;
  } cases[] = {
      {"HKCU", Key({}), "HKEY_CURRENT_USER"},
      {"hkey_local_machine\\Software", Key({u"Software"}, RegRoot::kLocalMachine), "HKEY_LOCAL_MACHINE\\Software"},
      {"HKCR\\a\\\\b\\", Key({u"a", u"b"}, RegRoot::kClassesRoot), "HKEY_CLASSES_ROOT\\a\\b"},
      {"HKU\\\xC3\xA9", Key({u"\u00E9"}, RegRoot::kUsers), "HKEY_USERS\\\xC3\xA9"},
      {"HKCU\\a\xFF", Key({u"a\uFFFD"}), "HKEY_CURRENT_USER\\a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RegKeyPath key;
    ASSERT_TRUE(tools::ParseRegKeyPath(c.text, &key));
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.full, key.Full());
  }
  EXPECT_EQ(u"a\\b", Key({u"a", u"b"}).Path());
  EXPECT_EQ(Key({u"a", u"b"}), Key({u"a"}).Child(u"b"));
  for (const char* bad : {"", "HKXX", "HKCU2\\a", " HKCU", "\\HKCU", "HKEY_CURRENT_USERS\\a"}) {
    RegKeyPath key;
    EXPECT_FALSE(tools::ParseRegKeyPath(bad, &key)) << bad;
  }
}

// ---------------------------------------------------------------- writing

TEST(RegFileWrite, WritesTheRegedit4Text) {
  RegBytes binary(30);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<BYTE>(i);
  const RegFile file{{
      Section(Key({u"Software", u"Ostrid"}),
              {Set(u"TraceLog", REG_DWORD, {0x1C, 0, 0, 0}), Set(u"Dir", REG_SZ, Sz(u"\\Storage \"Card\"")),
               Set(u"", REG_EXPAND_SZ, Sz(u"%A%")), Set(u"Bin", REG_BINARY, binary),
               Set(u"Raw", REG_SZ, Sz(u"abc", false)), Set(u"Short", REG_DWORD, {1, 2}), Set(u"Gone", REG_NONE, {}),
               Remove(u"Old")}),
      Section(Key({u"Empty"}, RegRoot::kLocalMachine), {}),
      RemoveSection(Key({u"Stale"})),
  }};
  std::string text, problem;
  ASSERT_TRUE(WriteRegFile(file, &text, &problem)) << problem;
  EXPECT_EQ(
      "REGEDIT4\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Ostrid]\n"
      "\"TraceLog\"=dword:0000001c\n"
      "\"Dir\"=\"\\\\Storage \\\"Card\\\"\"\n"
      "@=hex(2):25,00,41,00,25,00,00,00\n"
      "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
      "  16,17,18,19,1a,1b,1c,1d\n"
      "\"Raw\"=hex(1):61,00,62,00,63,00\n"
      "\"Short\"=hex(4):01,02\n"
      "\"Gone\"=hex(0):\n"
      "\"Old\"=-\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Empty]\n"
      "\n"
      "[-HKEY_CURRENT_USER\\Stale]\n"
      "\n",
      text);
  ASSERT_TRUE(WriteRegFile(RegFile{}, &text, &problem));
  EXPECT_EQ("REGEDIT4\n\n", text);
}

TEST(RegFileWrite, RefusesNamesTheTextCannotCarry) {
  const std::u16string lone(1, char16_t(0xDC00));
  const struct {
    RegFile file;
    std::string problem;
  } cases[] = {
      {{{Section(Key({u"a\rb"}), {})}}, "key HKEY_CURRENT_USER\\a\rb cannot be written to an export file"},
      {{{Section(Key({u"a\nb"}), {})}}, "key HKEY_CURRENT_USER\\a\nb cannot be written to an export file"},
      {{{Section(Key({std::u16string(u"a\0b", 3)}), {})}},
       "key HKEY_CURRENT_USER\\a" + std::string(1, '\0') + "b cannot be written to an export file"},
      {{{Section(Key({lone}), {})}}, "key HKEY_CURRENT_USER\\\xEF\xBF\xBD cannot be written to an export file"},
      {{{Section(Key({u"a", u""}), {})}}, "key HKEY_CURRENT_USER\\a\\ cannot be written to an export file"},
      {{{Section(Key({u"a\\b"}), {})}}, "key HKEY_CURRENT_USER\\a\\b cannot be written to an export file"},
      {{{RemoveSection(Key({}, RegRoot::kUsers))}}, "key HKEY_USERS cannot be written to an export file"},
      {{{Section(Key({u"K"}), {Set(u"a\r\nb", REG_SZ, Sz(u""))})}},
       "value name 'a\r\nb' cannot be written to an export file"},
      {{{Section(Key({u"K"}), {Remove(std::u16string(u"\0", 1))})}},
       "value name '" + std::string(1, '\0') + "' cannot be written to an export file"},
      {{{Section(Key({u"K"}), {Set(u"x" + lone, REG_SZ, {})})}},
       "value name 'x\xEF\xBF\xBD' cannot be written to an export file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    std::string text = "unchanged", problem;
    EXPECT_FALSE(WriteRegFile(c.file, &text, &problem));
    EXPECT_EQ(c.problem, problem);
    EXPECT_EQ("unchanged", text);
  }
}

TEST(RegFileWrite, ValuesNeedASectionThatKeepsItsKey) {
  tools::RegFileWriter writer;
  std::string problem;
  EXPECT_FALSE(writer.AddValue(Set(u"a", REG_DWORD, {1, 0, 0, 0}), &problem));
  EXPECT_EQ("value \"a\" outside a [KEY] section", problem);
  ASSERT_TRUE(writer.AddSection(Key({u"K"}), true, &problem));
  EXPECT_FALSE(writer.AddValue(Remove(u""), &problem));
  EXPECT_EQ("value @ outside a [KEY] section", problem);
  EXPECT_EQ("REGEDIT4\n\n[-HKEY_CURRENT_USER\\K]\n\n", writer.Finish());
}

// ---------------------------------------------------------------- round trips

TEST(RegFileRoundTrip, WrittenFilesParseToTheSameModel) {
  const std::u16string lone(1, char16_t(0xD800));
  RegBytes everyByte(256);
  for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<BYTE>(i);
  const RegFile file{{
      Section(Key({u"Software", u"Ostrid"}),
              {
                  Set(u"Text", REG_SZ, Sz(u"say \"hi\" \\ \u00E9\U0001F600\t")),
                  Set(u"Quoted \"name\" \\ = @", REG_SZ, Sz(u"")),
                  Set(u"", REG_SZ, Sz(u"default")),
                  Set(u" blanks ", REG_SZ, Sz(u"  ")),
                  Set(u"NoTerminator", REG_SZ, Sz(u"abc", false)),
                  Set(u"EmbeddedZero", REG_SZ, Sz(std::u16string(u"a\0b", 3))),
                  Set(u"LineBreak", REG_SZ, Sz(u"a\r\nb")),
                  Set(u"Lone", REG_SZ, Sz(lone)),
                  Set(u"Odd", REG_SZ, {'a'}),
                  Set(u"EmptySz", REG_SZ, {}),
                  Set(u"Expand", REG_EXPAND_SZ, Sz(u"%HOME%")),
                  Set(u"Multi", REG_MULTI_SZ, Sz(std::u16string(u"one\0two\0", 8))),
                  Set(u"Dword", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}),
                  Set(u"ShortDword", REG_DWORD, {1, 2}),
                  Set(u"LongDword", REG_DWORD, {1, 2, 3, 4, 5}),
                  Set(u"Binary", REG_BINARY, everyByte),
                  Set(u"EmptyBinary", REG_BINARY, {}),
                  Set(u"None", REG_NONE, {7}),
                  Set(u"Custom", 0x2A, {1, 2, 3}),
                  Set(u"Largest", 0xFFFFFFFFu, {}),
                  Remove(u"Old"),
                  Remove(u""),
              }),
      Section(Key({u"Software", u"Ostrid", u"\u00E9 ]x", u" y "}), {Set(u"hex", REG_DWORD, {0, 0, 0, 0})}),
      Section(Key({}, RegRoot::kLocalMachine), {}),
      RemoveSection(Key({u"Gone"}, RegRoot::kClassesRoot)),
      Section(Key({u"Software", u"Ostrid"}), {Set(u"Text", REG_DWORD, {2, 0, 0, 0})}),
  }};
  std::string text, problem;
  ASSERT_TRUE(WriteRegFile(file, &text, &problem)) << problem;
  RegFile back;
  RegParseError error;
  ASSERT_TRUE(Parse(text, &back, &error)) << error.line << ": " << error.reason << "\n" << text;
  EXPECT_EQ(file, back);
  EXPECT_EQ("", regfilefuzz::ParseRegFileOne(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------- random files

// Files made of pieces of lines, mostly sound, some broken, in any of the
// encodings; a few are random bytes.
std::string RandomFile(std::mt19937& rng) {
  auto pick = [&](std::initializer_list<const char*> pieces) {
    return std::string(pieces.begin()[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)]);
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  if (chance(3)) {
    std::string bytes(std::uniform_int_distribution<std::size_t>(0, 64)(rng), '\0');
    for (char& c : bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    return bytes;
  }
  std::string text = chance(95) ? pick({"REGEDIT4", "Windows Registry Editor Version 5.00"}) : pick({"REGEDIT", ""});
  text += "\n";
  if (chance(90)) text += "[HKCU\\K]\n";
  for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
    if (chance(15)) {
      text += (chance(80) ? "[" : pick({"[-", "[ "})) +
              (chance(90) ? pick({"HKCU", "HKEY_LOCAL_MACHINE", "hku"}) : pick({"HKXX", ""})) +
              pick({"", "\\K", "\\K\\S", "\\\\a\\", "\\\xC3\xA9", "\\a\r\x01", "\\.."}) +
              (chance(90) ? "]" : pick({"", "]]", "\xFF]"}));
    } else if (chance(5)) {
      text += pick({"", "; c", "  ", "junk", "@", "=x"});
    } else {
      text += (chance(90) ? pick({"@", "\"a\"", "\"q\\\"n\\\\\"", "\"\"", "\"a\r b\"", "\"\xE2\x82\xAC\""})
                          : pick({"\"x\xC0\"", "\"a"})) +
              pick({"=", " = "});
      if (chance(25)) {
        text += '"';  // appended piece by piece: GCC 12 -O3 warns falsely on "\"" + string
        text += pick({"t", "", "q\\\"", "b\\\\", "\xF0\x9F\x98\x80", "x\\", "\r"});
        text += chance(90) ? std::string("\"") : pick({"", "\" x", "\xED\xA0\x80\""});
      } else if (chance(25)) {
        text += pick({"dword:", "DWORD:"});
        text += chance(90) ? pick({"1c", "ffffffff", "0"}) : pick({"", "123456789", "x"});
      } else if (chance(90)) {
        text += chance(90) ? pick({"hex:", "hex(2):", "hex(7):", "hex(0):", "HEX(ffffffff):"})
                           : pick({"hex():", "hex(2:"});
        for (int b = std::uniform_int_distribution<int>(0, 30)(rng); b > 0; --b) {
          text += (chance(99) ? pick({"00", "ff", "a", "2a"}) : pick({"0g", "123", ""})) +
                  (b > 1 ? (chance(90)   ? ","
                            : chance(90) ? pick({",\\\n  ", ",\\\r\n"})
                                         : "")
                         : "");
        }
      } else {
        text += pick({"-", "", "x"});
      }
    }
    text += "\n";
  }
  if (chance(10)) {  // one byte anywhere, a NUL or any other
    text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng)] = static_cast<char>(
        chance(50) ? 0 : std::uniform_int_distribution<int>(0, 255)(rng));
  }
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0: return WithCrLf(text);
    case 1: return "\xEF\xBB\xBF" + text;
    case 2: return AsUtf16File(text) + (chance(10) ? "x" : "");
    default: return text;
  }
}

TEST(RegFileRandom, ParseOnRandomFiles) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 20000; ++round) {
    const std::string file = RandomFile(rng);
    ASSERT_EQ("", regfilefuzz::ParseRegFileOne(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()))
        << "round " << round;
  }
}

}  // namespace
