// The device registry: keys and values with the phone's return codes, exact
// bytes, names without regard to case, deleted keys, database failures, and
// sharing between threads and between processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDevice;
using Bytes = std::vector<BYTE>;

// A REG_SZ's data (by default with its terminator).
Bytes Sz(const std::u16string& text, bool terminator = true) {
  std::string bytes = testsupport::Utf16LeBytes(text, terminator);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes Dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// An open key closed at the end of the test.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* Out() { return &m_key; }
  operator HKEY() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

LONG Create(HKEY parent, const char16_t* path, Key* key, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key->Out(),
                         disposition);
}

LONG Open(HKEY parent, const char16_t* path, Key* key) {
  return RegOpenKeyExW(parent, path, 0, KEY_ALL_ACCESS, key->Out());
}

LONG Set(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Reads a value whole: ERROR_SUCCESS with type and bytes, or the error.
LONG Get(HKEY key, const char16_t* name, DWORD* type, Bytes* data) {
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (rc) return rc;
  data->assign(size, 0xCC);
  rc = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
  data->resize(size);
  return rc;
}

// The value name prefix + a, or prefix + a + "_" + b when b is given. Built
// by appending, as GCC 12 at -O3 warns falsely (-Wrestrict) on
// "literal" + std::string.
std::u16string IndexedName(const char* prefix, int a, int b = -1) {
  std::string name = prefix;
  name += std::to_string(a);
  if (b >= 0) {
    name += '_';
    name += std::to_string(b);
  }
  return testsupport::ToUtf16(name);
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDevice m_device;
};

// ---------------------------------------------------------------- keys

TEST_F(RegistryTest, CreateReportsCreatedThenOpened) {
  Key first, second, opened;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", &first, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &second, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, Open(second, u"PushRegistry\\sms", &opened));
  EXPECT_TRUE(std::filesystem::exists(m_device.Root() + "/registry.db"));
}

TEST_F(RegistryTest, OpenOfAMissingKeyIsFileNotFound) {
  Key key;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  EXPECT_EQ(nullptr, static_cast<HKEY>(key));
  Key created;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software", &created));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  // The roots are separate trees.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_LOCAL_MACHINE, u"Software", &key));
}

TEST_F(RegistryTest, EmptyComponentsAreSkipped) {
  Key created, opened, self;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"\\Software\\\\Ostrid\\", &created));
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Ostrid", &opened));
  ASSERT_EQ(ERROR_SUCCESS, Open(opened, nullptr, &self));
  ASSERT_EQ(ERROR_SUCCESS, Set(self, u"v", REG_DWORD, Dword(7)));
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(created, u"v", &type, &data));
}

TEST_F(RegistryTest, NamesIgnoreAsciiCaseAndKeepTheirCreatedCase) {
  Key key, again;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"SOFTWARE\\ostrid", &again, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);

  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"TraceLog", REG_DWORD, Dword(1)));
  ASSERT_EQ(ERROR_SUCCESS, Set(again, u"TRACELOG", REG_DWORD, Dword(2)));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, Get(key, u"tracelog", &type, &data));
  EXPECT_EQ(Dword(2), data);

  WCHAR name[64];
  DWORD nameSize = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(u"TraceLog", std::u16string(name, nameSize));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr));

  Key software;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"software", &software));
  nameSize = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(software, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(u"Ostrid", std::u16string(name, nameSize));
  // Only ASCII letters fold: these are two names.
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"\u00E9", REG_DWORD, Dword(3)));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(key, u"\u00C9", &type, &data));
}

TEST_F(RegistryTest, KeysOfAnotherDeviceStayThere) {
  Key mine;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &mine));
  {
    TempDevice other;
    Key theirs;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software\\Ostrid", &theirs));
    // A key opened before the switch still names the first device.
    ASSERT_EQ(ERROR_SUCCESS, Set(mine, u"Where", REG_SZ, Sz(u"first")));
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &theirs));
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(theirs, u"Where", &type, &data));
  }
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, Get(mine, u"Where", &type, &data));
  EXPECT_EQ(Sz(u"first"), data);
}

// ---------------------------------------------------------------- values

TEST_F(RegistryTest, ValuesHoldExactlyTheBytesWritten) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  struct Case {
    const char16_t* name;
    DWORD type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {u"Terminated", REG_SZ, Sz(u"\\Storage\\Ostrid")},
      {u"NoTerminator", REG_SZ, Sz(u"abc", false)},
      {u"OddSize", REG_SZ, {'a', 0, 'b'}},
      {u"Empty", REG_SZ, {}},
      {u"ShortDword", REG_DWORD, {1, 2, 3}},
      {u"Dword", REG_DWORD, Dword(0xDEADBEEF)},
      {u"Multi", REG_MULTI_SZ, Sz(std::u16string(u"a\0bc\0", 5))},
      {u"Expand", REG_EXPAND_SZ, Sz(u"%HOME%")},
      {u"Binary", REG_BINARY, {0, 0xFF, 0, 0x80}},
      {u"Odd type", 0x1234, {9}},
      {u"x'); DROP TABLE reg_values; --", REG_SZ, Sz(u"'\"; --")},
  };
  for (const Case& c : cases) ASSERT_EQ(ERROR_SUCCESS, Set(key, c.name, c.type, c.data));
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::ToUtf8(c.name));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(key, c.name, &type, &data));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, data);
  }
}

TEST_F(RegistryTest, NullAndEmptyNamesAreTheDefaultValue) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"K", &key));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, nullptr, REG_SZ, Sz(u"default")));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, Get(key, u"", &type, &data));
  EXPECT_EQ(Sz(u"default"), data);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, u""));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(key, nullptr, &type, &data));
}

TEST_F(RegistryTest, QueryWithoutBufferReportsTypeAndSize) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"Ostrid_Dir", REG_SZ, Sz(u"\\Ostrid")));
  DWORD type = 0, size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Ostrid_Dir", nullptr, &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(16u, size);
  // Only asking whether it exists.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Ostrid_Dir", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, ShortBufferGetsTheFirstBytesTheFullSizeAndMoreData) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  Bytes value = Sz(u"\\Ostrid");  // 16 bytes
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"Ostrid_Dir", REG_SZ, value));
  // As the settings reader does: room for the text, not for its terminator.
  Bytes buffer(20, 0xCC);
  DWORD type = 0, size = 14;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, u"Ostrid_Dir", nullptr, &type, buffer.data(), &size));
  EXPECT_EQ(16u, size);
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 14), Bytes(buffer.begin(), buffer.begin() + 14));
  EXPECT_EQ(0xCC, buffer[14]);
  size = 0;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, u"Ostrid_Dir", nullptr, &type, buffer.data(), &size));
  EXPECT_EQ(16u, size);
  size = 20;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Ostrid_Dir", nullptr, &type, buffer.data(), &size));
  EXPECT_EQ(16u, size);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreFileNotFound) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  DWORD type = 0, size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"RunWmaTck", nullptr, &type, nullptr, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key, u"RunWmaTck"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(key, u"NoSuchKey"));
  Key missing;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(key, u"PushRegistry\\sms", &missing));
}

TEST_F(RegistryTest, BadHandlesAreInvalidHandle) {
  Key closed;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"K", &closed));
  HKEY stale = closed;
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(stale));
  HANDLE file = CreateFileW(u"\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  std::vector<HKEY> bad = {stale, nullptr, reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000004u)),
                           reinterpret_cast<HKEY>(file), reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)};
  for (HKEY h : bad) {
    DWORD type = 0, size = 0;
    WCHAR name[8];
    DWORD nameSize = 8;
    Key out;
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(h, u"v", nullptr, &type, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Set(h, u"v", REG_DWORD, Dword(1)));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteValueW(h, u"v"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyW(h, u"v"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Open(h, u"v", &out));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Create(h, u"v", &out));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumKeyExW(h, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumValueW(h, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
  }
  *closed.Out() = nullptr;
  CloseHandle(file);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
}

TEST_F(RegistryTest, BadParametersAndLimits) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"K", &key));
  DWORD reserved = 0, size = 4;
  BYTE buffer[4];
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key, u"v", &reserved, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key, u"v", nullptr, nullptr, buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(key, u"v", 0, REG_BINARY, nullptr, 4));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(key, u"x", 0, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(key, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(key, u"\\"));

  Key out;
  std::u16string longName(256, u'k');
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(key, longName.c_str(), &out));
  EXPECT_EQ(ERROR_SUCCESS, Create(key, longName.substr(1).c_str(), &out));
  std::u16string deep;
  for (int i = 0; i < 513; ++i) deep += u"d\\";
  Key deepKey;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(key, deep.c_str(), &deepKey));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Set(key, std::u16string(16384, u'v').c_str(), REG_DWORD, Dword(1)));
  Bytes big((1u << 20) + 1, 0x5A);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Set(key, u"big", REG_BINARY, big));
  big.pop_back();
  EXPECT_EQ(ERROR_SUCCESS, Set(key, u"big", REG_BINARY, big));
}

// ---------------------------------------------------------------- enumeration and deletion

TEST_F(RegistryTest, EnumerationOrderBuffersAndEnd) {
  Key key, sub;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"E", &key));
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma"}) ASSERT_EQ(ERROR_SUCCESS, Create(key, name, &sub));
  std::vector<std::u16string> keys;
  WCHAR name[16];
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = 16;
    LONG rc = RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    keys.emplace_back(name, nameSize);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}), keys);
  DWORD small = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key, 0, name, &small, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, small);

  // Values come in the order they were created; replacing keeps the place.
  for (const char16_t* v : {u"z", u"a", u"m"}) ASSERT_EQ(ERROR_SUCCESS, Set(key, v, REG_DWORD, Dword(1)));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"z", REG_SZ, Sz(u"second")));
  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = 16, type = 0, size = 0;
    LONG rc = RegEnumValueW(key, i, name, &nameSize, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    values.emplace_back(name, nameSize);
    if (i == 0) {
      EXPECT_EQ(REG_SZ, type);
      EXPECT_EQ(14u, size);
    }
  }
  EXPECT_EQ((std::vector<std::u16string>{u"z", u"a", u"m"}), values);
  BYTE data[4];
  DWORD nameSize = 16, type = 0, size = sizeof data;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, data, &size));
  EXPECT_EQ(14u, size);
  EXPECT_EQ(0, std::memcmp(data, "s\0e\0", 4));
}

TEST_F(RegistryTest, DeleteKeyTakesItsWholeTree) {
  Key root, leaf;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &root));
  ASSERT_EQ(ERROR_SUCCESS, Create(root, u"PushRegistry\\sms", &leaf));
  ASSERT_EQ(ERROR_SUCCESS, Set(leaf, u"5000", REG_SZ, Sz(u"x")));
  ASSERT_EQ(ERROR_SUCCESS, Set(root, u"TraceLog", REG_DWORD, Dword(1)));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"software\\OSTRID"));
  Key gone;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry", &gone));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software\\Ostrid", &gone));
  Key software;
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software", &software));
  // Recreating gives a new, empty key; the old handles stay dead.
  Key fresh;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &fresh, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(fresh, u"TraceLog", &type, &data));
  EXPECT_EQ(ERROR_KEY_DELETED, Get(root, u"TraceLog", &type, &data));
}

TEST_F(RegistryTest, KeyDeletedByAnotherProcessFailsCleanly) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"TraceLog", REG_DWORD, Dword(1)));
  auto result = testsupport::RunTool({"reg", "delete", "HKCU\\Software\\Ostrid", "/f"});
  ASSERT_EQ(0, result.exitStatus) << result.err;
  DWORD type = 0;
  Bytes data;
  WCHAR name[8];
  DWORD nameSize = 8;
  Key child;
  EXPECT_EQ(ERROR_KEY_DELETED, Get(key, u"TraceLog", &type, &data));
  EXPECT_EQ(ERROR_KEY_DELETED, Set(key, u"TraceLog", REG_DWORD, Dword(2)));
  EXPECT_EQ(ERROR_KEY_DELETED, Create(key, u"Child", &child));
  EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
  Key reopened;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software\\Ostrid", &reopened));
}

// ---------------------------------------------------------------- batches

platform::RegEdit Edit(platform::RegEditKind kind, std::u16string subKey, std::u16string valueName = u"",
                       Bytes data = {}) {
  platform::RegEdit edit;
  edit.kind = kind;
  edit.subKey = std::move(subKey);
  edit.valueName = std::move(valueName);
  edit.type = REG_BINARY;
  edit.data = std::move(data);
  return edit;
}

TEST_F(RegistryTest, BatchAppliesItsEditsInOrder) {
  using K = platform::RegEditKind;
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Old\\Sub", &key));
  const std::vector<platform::RegEdit> edits = {
      Edit(K::kCreateKey, u"A\\B"),
      Edit(K::kSetValue, u"A\\C", u"v", Bytes{1}),
      Edit(K::kSetValue, u"a\\c", u"V", Bytes{2}),
      Edit(K::kSetValue, u"A\\C", u"w", Bytes{3}),
      Edit(K::kDeleteValue, u"A\\C", u"w"),
      Edit(K::kDeleteValue, u"Missing", u"w"),  // a missing key or value is no error
      Edit(K::kDeleteKey, u"Old"),
      Edit(K::kDeleteKey, u"Missing"),
  };
  size_t failed = 99;
  ASSERT_EQ(ERROR_SUCCESS, platform::RegApplyEdits(edits, &failed));
  EXPECT_EQ(edits.size(), failed);
  Key b, c, old;
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"A\\B", &b));
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"A\\C", &c));
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(c, u"v", &type, &data));
  EXPECT_EQ(Bytes{2}, data);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(c, u"w", &type, &data));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Old", &old));
  EXPECT_EQ(ERROR_KEY_DELETED, Get(key, u"v", &type, &data));
}

// Any refused edit, wherever it stands, leaves the registry as it was: the
// edits before it are not written either.
TEST_F(RegistryTest, BatchWithARefusedEditWritesNothing) {
  using K = platform::RegEditKind;
  Key deleted;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Gone", &deleted));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"Gone"));
  std::u16string deep;
  for (int i = 0; i < 513; ++i) deep += u"d\\";
  platform::RegEdit onDeletedKey = Edit(K::kSetValue, u"", u"v");
  onDeletedKey.key = deleted;
  platform::RegEdit badKind = Edit(K::kCreateKey, u"X");
  badKind.kind = static_cast<K>(17);
  platform::RegEdit badHandle = Edit(K::kCreateKey, u"X");
  badHandle.key = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x40000003u));
  const struct {
    const char* what;
    platform::RegEdit edit;
    LONG rc;
    bool checked;  // refused by RegCheckEdits already
  } cases[] = {
      {"NUL in a key name", Edit(K::kCreateKey, std::u16string(u"Ostrid\0Evil", 11)), ERROR_INVALID_PARAMETER, true},
      {"NUL in a value name", Edit(K::kSetValue, u"K", std::u16string(u"Keep\0x", 6)), ERROR_INVALID_PARAMETER, true},
      {"NUL in a deleted value's name", Edit(K::kDeleteValue, u"K", std::u16string(u"a\0", 2)), ERROR_INVALID_PARAMETER,
       true},
      {"NUL on a deleted key's path", Edit(K::kDeleteKey, std::u16string(u"K\\\0", 3)), ERROR_INVALID_PARAMETER, true},
      {"a key name of 256 units", Edit(K::kCreateKey, std::u16string(256, u'k')), ERROR_INVALID_PARAMETER, true},
      {"513 levels", Edit(K::kSetValue, deep, u"v"), ERROR_INVALID_PARAMETER, true},
      {"a value name of 16384 units", Edit(K::kSetValue, u"K", std::u16string(16384, u'v')), ERROR_INVALID_PARAMETER,
       true},
      {"1 MiB and a byte", Edit(K::kSetValue, u"K", u"v", Bytes((1u << 20) + 1)), ERROR_INVALID_PARAMETER, true},
      {"deleting no key", Edit(K::kDeleteKey, u"\\"), ERROR_INVALID_PARAMETER, true},
      {"an unknown kind", badKind, ERROR_INVALID_PARAMETER, true},
      {"a bad handle", badHandle, ERROR_INVALID_HANDLE, false},
      {"a deleted key", onDeletedKey, ERROR_KEY_DELETED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<platform::RegEdit> edits = {Edit(K::kSetValue, u"K", u"first", Bytes{1}), c.edit,
                                                  Edit(K::kSetValue, u"K", u"last", Bytes{1})};
    size_t failed = 99;
    EXPECT_EQ(c.checked ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS, platform::RegCheckEdits(edits, &failed));
    if (c.checked) {
      EXPECT_EQ(1u, failed);
    }
    failed = 99;
    EXPECT_EQ(c.rc, platform::RegApplyEdits(edits, &failed));
    EXPECT_EQ(1u, failed);
    Key k;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"K", &k));
  }
  // At the limits, all is taken.
  const std::vector<platform::RegEdit> edges = {
      Edit(K::kCreateKey, std::u16string(255, u'k')),
      Edit(K::kSetValue, u"K", std::u16string(16383, u'v'), Bytes(1u << 20)),
  };
  EXPECT_EQ(ERROR_SUCCESS, platform::RegCheckEdits(edges, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, platform::RegApplyEdits(edges, nullptr));
}

// ---------------------------------------------------------------- failures

TEST_F(RegistryTest, BrokenDatabaseIsRegistryIoFailed) {
  std::ofstream(m_device.Root() + "/registry.db", std::ios::binary) << std::string(8192, 'x');
  Key key;
  EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Create(HKEY_CURRENT_USER, u"Software", &key));
  DWORD size = 0;
  EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, RegQueryValueExW(HKEY_CURRENT_USER, u"v", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Set(HKEY_CURRENT_USER, u"v", REG_DWORD, Dword(1)));
}

TEST_F(RegistryTest, UnusableDeviceRootIsRegistryIoFailed) {
  std::ofstream(m_device.Root() + "/file") << "x";
  setenv("OSTRID_DEVICE", (m_device.Root() + "/file/device").c_str(), 1);
  Key key;
  EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Create(HKEY_CURRENT_USER, u"Software", &key));
  EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Set(HKEY_CURRENT_USER, u"v", REG_DWORD, Dword(1)));
}

TEST_F(RegistryTest, ReadingCreatesNoDatabase) {
  Key root, missing;
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, nullptr, &root));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software", &missing));
  DWORD size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(root, u"v", nullptr, nullptr, nullptr, &size));
  WCHAR name[8];
  DWORD nameSize = 8;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(root, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(std::filesystem::exists(m_device.Root() + "/registry.db"));
  // The first write creates it, and the reads after see the write.
  ASSERT_EQ(ERROR_SUCCESS, Set(root, u"v", REG_DWORD, Dword(7)));
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(root, u"v", &type, &data));
  EXPECT_EQ(Dword(7), data);
}

// registry.db and its companions are used only as regular files in the
// device root: anything else fails every call, reaches nothing outside and
// blocks nothing.
TEST_F(RegistryTest, DatabaseThatIsNotARegularFileIsRefused) {
  namespace fs = std::filesystem;
  const std::string db = m_device.Root() + "/registry.db";
  const std::string outside = m_device.Root() + "/outside";
  const struct {
    const char* what;
    std::function<void()> make;
    const char* problem;
  } cases[] = {
      {"a link to a file",
       [&] {
         std::ofstream(outside) << "keep";
         fs::create_symlink(outside, db);
       },
       "is a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(outside, db); }, "is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(db.c_str(), 0600)); }, "is a FIFO"},
      {"a directory", [&] { fs::create_directory(db); }, "is a directory"},
      {"a linked WAL file",
       [&] {
         std::ofstream(outside) << "keep";
         fs::create_symlink(outside, db + "-wal");
       },
       "registry.db-wal is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal"}) fs::remove_all(db + suffix);
    fs::remove(outside);
    c.make();
    const bool outsideExisted = fs::exists(outside);
    Key key;
    DWORD size = 0;
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, Create(HKEY_CURRENT_USER, u"Software", &key));
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, RegQueryValueExW(HKEY_CURRENT_USER, u"v", nullptr, nullptr, nullptr, &size));
    EXPECT_NE(std::string::npos, platform::RegLastFailure().find(c.problem)) << platform::RegLastFailure();
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, platform::RegApplyEdits(std::vector<platform::RegEdit>(1), nullptr));
    ASSERT_EQ(outsideExisted, fs::exists(outside));
    if (outsideExisted) {
      EXPECT_EQ("keep", testsupport::ReadFileBytes(outside));
    }
    EXPECT_FALSE(fs::exists(db + "-wal") && !fs::is_symlink(db + "-wal"));
  }
}

TEST_F(RegistryTest, DatabaseReplacedUnderAnOpenConnectionIsSeen) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software", &key));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"v", REG_DWORD, Dword(1)));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_device.Root() + "/registry.db" + suffix);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_KEY_DELETED, Get(key, u"v", &type, &data));
  Key fresh;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, u"Software", &fresh));
}

// ---------------------------------------------------------------- sharing

TEST_F(RegistryTest, AnotherProcessesWriteIsSeenByTheNextRead) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, u"RunWmaTck", REG_DWORD, Dword(0)));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, Get(key, u"RunWmaTck", &type, &data));
  auto result = testsupport::RunTool(
      {"reg", "add", "HKCU\\Software\\Ostrid", "/v", "RunWmaTck", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(0, result.exitStatus) << result.err;
  ASSERT_EQ(ERROR_SUCCESS, Get(key, u"RunWmaTck", &type, &data));
  EXPECT_EQ(Dword(1), data);
}

TEST_F(RegistryTest, ManyThreadsWriteWithoutLoss) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Threads", &key));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::u16string name = IndexedName("t", t, i);
        if (Set(key, name.c_str(), REG_DWORD, Dword(static_cast<DWORD>(t * 1000 + i)))) ++failures;
        Key sub;
        if (Create(HKEY_CURRENT_USER, u"Threads\\Shared", &sub)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 50; ++i) {
      std::u16string name = IndexedName("t", t, i);
      DWORD type = 0;
      Bytes data;
      ASSERT_EQ(ERROR_SUCCESS, Get(key, name.c_str(), &type, &data));
      EXPECT_EQ(Dword(static_cast<DWORD>(t * 1000 + i)), data);
    }
  }
}

// Runs `body(index)` in `count` forked processes that start together; true
// when every one exits 0.
template <class Body>
bool RunProcessesTogether(int count, Body body) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  std::vector<pid_t> children;
  for (int p = 0; p < count; ++p) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      char go;
      close(ready[1]);
      if (read(ready[0], &go, 1) < 0) _exit(3);  // returns 0 once the parent closes
      _exit(body(p) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(ready[0]);
  close(ready[1]);
  bool allGood = static_cast<int>(children.size()) == count;
  for (pid_t pid : children) {
    int status = 0;
    allGood = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && allGood;
  }
  return allGood;
}

TEST(RegistrySharing, ProcessesCreatingTheDatabaseTogetherAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    TempDevice device;  // no registry.db yet
    EXPECT_TRUE(RunProcessesTogether(6, [](int p) {
      Key key;
      std::u16string name = IndexedName("p", p);
      return Create(HKEY_CURRENT_USER, u"Software\\Ostrid", &key) == ERROR_SUCCESS &&
             Set(key, name.c_str(), REG_DWORD, Dword(1)) == ERROR_SUCCESS;
    }));
  }
}

// Two processes each write 500 values, one transaction per value, at the
// same time: none may be lost.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  EXPECT_TRUE(RunProcessesTogether(2, [](int p) {
    for (int i = 0; i < 500; ++i) {
      Key key;
      std::u16string name = IndexedName("p", p, i);
      if (Create(HKEY_CURRENT_USER, u"Software\\Ostrid\\Race", &key) ||
          Set(key, name.c_str(), REG_DWORD, Dword(static_cast<DWORD>(i)))) {
        return false;
      }
    }
    return true;
  }));
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Ostrid\\Race", &key));
  int count = 0;
  WCHAR name[32];
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = 32;
    LONG rc = RegEnumValueW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    ++count;
  }
  EXPECT_EQ(1000, count);
}

}  // namespace
