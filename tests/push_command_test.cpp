// `ostrid push`: the entries it writes are byte for byte the values the
// daemon's push registry reader parses, `list` shows what that reader gives,
// and bad operands are one-line errors that write nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/PushRegistry.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TempDevice;

const std::u16string kKey = u"Software\\Ostrid\\PushRegistry\\sms";

struct RawValue {
  DWORD type = 0;
  std::string bytes;
};

// The value's type and bytes as stored; type 0 when it cannot be read.
RawValue ReadRaw(const std::u16string& strName) {
  RawValue value;
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return value;
  DWORD cb = 0;
  DWORD type = 0;
  if (RegQueryValueExW(hKey, strName.c_str(), nullptr, &type, nullptr, &cb) == ERROR_SUCCESS) {
    value.bytes.assign(cb, '\0');
    if (RegQueryValueExW(hKey, strName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.bytes.data()), &cb) ==
        ERROR_SUCCESS) {
      value.type = type;
    }
  }
  RegCloseKey(hKey);
  return value;
}

RunResult Push(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"push"};
  command.insert(command.end(), args.begin(), args.end());
  return RunTool(command);
}

TEST(PushCommand, AddWritesTheValueTheDaemonParses) {
  const struct {
    std::vector<std::string> args;
    std::u16string port, filter, suite, vendor, midletClass;
  } cases[] = {
      {{"5000", "--suite", "Suite", "--vendor", "Vendor", "--class", "MyClass"},
       u"5000",
       u"*",
       u"Suite",
       u"Vendor",
       u"MyClass"},
      {{"1", "--filter", "+44*", "--suite", "My \"Suite\"", "--vendor", "V\\", "--class", "a.b.C"},
       u"1",
       u"+44*",
       u"My \"Suite\"",
       u"V\\",
       u"a.b.C"},
      {{"65535", "--class", "C", "--vendor", "\xC3\xA9", "--suite", "S", "--filter", "?1"},
       u"65535",
       u"?1",
       u"S",
       u"\u00E9",
       u"C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::ToUtf8(c.port));
    TempDevice device;
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult added = Push(args);
    ASSERT_EQ(added.exitStatus, 0) << added.err;
    EXPECT_EQ(added.out + added.err, "");
    RawValue raw = ReadRaw(c.port);
    EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw.bytes,
              testsupport::Utf16LeBytes(c.filter + u"\t" + c.suite + u"\t" + c.vendor + u"\t" + c.midletClass, true));
    std::u16string filter, suite, vendor, midletClass;
    ASSERT_EQ(GetPushRegistryEntry(u"sms", c.port, filter, suite, vendor, midletClass), S_OK);
    EXPECT_EQ(filter, c.filter);
    EXPECT_EQ(suite, c.suite);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(midletClass, c.midletClass);
  }
}

TEST(PushCommand, ListShowsWhatTheDaemonReadsAndRemoveDeletes) {
  TempDevice device;
  EXPECT_EQ(Push({"list"}).out, "");
  EXPECT_EQ(Push({"list", "--json"}).out, "[]\n");
  ASSERT_EQ(Push({"add", "6000", "--suite", "S", "--vendor", "V", "--class", "Other"}).exitStatus, 0);
  ASSERT_EQ(Push({"add", "5000", "--filter", "+44*", "--suite", "My Suite", "--vendor", "V", "--class", "C"})
                .exitStatus,
            0);
  testsupport::WritePushEntry(u"4000", u"*\tS\tV");
  testsupport::WritePushEntry(u"notaport", u"*\tS\tV\tC");
  // Replaced, not added.
  ASSERT_EQ(Push({"add", "6000", "--suite", "S", "--vendor", "V", "--class", "App"}).exitStatus, 0);

  RunResult listed = Push({"list"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "4000  unreadable (not four TAB-separated fields)\n"
            "5000  filter '+44*'  suite 'My Suite'  vendor 'V'  class 'C'\n"
            "6000  filter '*'  suite 'S'  vendor 'V'  class 'App'\n");
  EXPECT_EQ(Push({"list", "--json"}).out,
            "[{\"port\":4000,\"problem\":\"not four TAB-separated fields\"},"
            "{\"port\":5000,\"filter\":\"+44*\",\"suite\":\"My Suite\",\"vendor\":\"V\",\"class\":\"C\"},"
            "{\"port\":6000,\"filter\":\"*\",\"suite\":\"S\",\"vendor\":\"V\",\"class\":\"App\"}]\n");

  RunResult removed = Push({"remove", "5000"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(ReadRaw(u"5000").type, 0u);
  EXPECT_EQ(ReadRaw(u"6000").type, static_cast<DWORD>(REG_SZ));
  RunResult again = Push({"remove", "5000"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err, "ostrid: no push entry for port 5000 (see ostrid push list)\n");
}

TEST(PushCommand, BadOperandsAreOneLineErrorsThatWriteNothing) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add"}, "ostrid: add needs a PORT (see ostrid push --help)\n"},
      {{"add", "0", "--suite", "S", "--vendor", "V", "--class", "C"},
       "ostrid: bad PORT '0' (1 to 65535) (see ostrid push --help)\n"},
      {{"add", "05x", "--suite", "S", "--vendor", "V", "--class", "C"},
       "ostrid: bad PORT '05x' (1 to 65535) (see ostrid push --help)\n"},
      {{"add", "5000", "--suite", "S", "--vendor", "V"}, "ostrid: add needs --class (see ostrid push --help)\n"},
      {{"add", "5000", "--suite", "", "--vendor", "V", "--class", "C"},
       "ostrid: --suite may not be empty (see ostrid push --help)\n"},
      {{"add", "5000", "--filter", "a\tb", "--suite", "S", "--vendor", "V", "--class", "C"},
       "ostrid: --filter may not hold a TAB (see ostrid push --help)\n"},
      {{"add", "5000", "6000", "--suite", "S", "--vendor", "V", "--class", "C"},
       "ostrid: unexpected argument '6000' (see ostrid push --help)\n"},
      {{"remove"}, "ostrid: remove needs a PORT (see ostrid push --help)\n"},
      {{"list", "--all"}, "ostrid: unexpected argument '--all' (see ostrid push --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDevice device;
    RunResult result = Push(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(Push({"list"}).out, "");
  }
}

}  // namespace
