// The platform base below the registry: UTF-8 conversions, the device root and
// device paths, files with their dispositions and error codes, and the debug
// output.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/strings.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDevice;

// ---------------------------------------------------------------- strings

std::string ToUtf8(const std::u16string& text, int count) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  EXPECT_EQ(size, WideCharToMultiByte(CP_UTF8, 0, text.data(), count, out.data(), size, nullptr, nullptr));
  return out;
}

std::u16string ToUtf16(const std::string& text, int count) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), count, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  EXPECT_EQ(size, MultiByteToWideChar(CP_UTF8, 0, text.data(), count, out.data(), size));
  return out;
}

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf8Conversion, WellFormedTextRoundTrips) {
  const std::vector<Utf8Case> cases = {
      {"ascii", "Hi there", u"Hi there"},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"three-byte", "\xE2\x82\xAC 5", u"\u20AC 5"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.utf8, ToUtf8(c.utf16, static_cast<int>(c.utf16.size())));
    EXPECT_EQ(c.utf16, ToUtf16(c.utf8, static_cast<int>(c.utf8.size())));
  }
}

TEST(Utf8Conversion, MinusOneCountsTheTerminator) {
  EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr));
  char narrow[8] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, sizeof narrow, nullptr, nullptr));
  EXPECT_EQ(std::string("\xC3\xA9\0", 3), std::string(narrow, 3));

  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0));
  WCHAR wide[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 4));
  EXPECT_EQ(std::u16string(u"ab\0", 3), std::u16string(wide, 3));
}

TEST(Utf8Conversion, AnsiCodePageIsUtf8) {
  EXPECT_EQ("\xC3\xA9", platform::Utf16ToUtf8(u"\u00E9"));
  char narrow[4];
  EXPECT_EQ(2, WideCharToMultiByte(CP_ACP, 0, u"\u00E9", 1, narrow, 4, nullptr, nullptr));
  EXPECT_EQ("\xC3\xA9", std::string(narrow, 2));
}

TEST(Utf8Conversion, IllFormedUtf8BecomesReplacementCharacters) {
  const std::u16string R = u"\uFFFD";
  const std::vector<Utf8Case> cases = {
      {"stray continuation", "a\x80z", u"a" + R + u"z"},     {"overlong two-byte", "\xC0\x80", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},    {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R}, {"truncated at the end", "ab\xE2\x82", u"ab" + R},
      {"truncated before ascii", "\xE2\x82z", R + u"z"},     {"invalid lead", "\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.utf16, ToUtf16(c.utf8, static_cast<int>(c.utf8.size())));
  }
}

TEST(Utf8Conversion, UnpairedSurrogatesBecomeEfBfBd) {
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ("a" + R + "b", ToUtf8(std::u16string(u"a\xD800"
                                                 u"b"),
                                  3));
  EXPECT_EQ(R + "b", ToUtf8(std::u16string(u"\xDC00"
                                           u"b"),
                            2));
  EXPECT_EQ("a" + R, ToUtf8(std::u16string(u"a\xD83D"), 2));
  BOOL usedDefault = FALSE;
  WCHAR lone[] = {0xD800, 0};
  char out[8];
  EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, lone, 1, out, 8, nullptr, &usedDefault));
  EXPECT_TRUE(usedDefault);
}

TEST(Utf8Conversion, ErrInvalidCharsFailsInsteadOfReplacing) {
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\x80", 2, nullptr, 0));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
  WCHAR lone[] = {0xDC00, 0};
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST(Utf8Conversion, FailuresReportWin32Codes) {
  char narrow[2];
  WCHAR wide[2];
  struct Case {
    const char* what;
    int result;
    DWORD error;
  };
  auto run = [](auto call) {
    SetLastError(0);
    int result = call();
    return Case{"", result, GetLastError()};
  };
  std::vector<std::pair<const char*, Case>> results = {
      {"short narrow buffer",
       run([&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, narrow, 2, nullptr, nullptr); })},
      {"short wide buffer", run([&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2); })},
      {"zero count", run([&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 2); })},
      {"count below -1", run([&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -2, wide, 2); })},
      {"null source", run([&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, narrow, 2, nullptr, nullptr); })},
      {"null target with size", run([&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 2); })},
      {"other code page", run([&] { return MultiByteToWideChar(1252, 0, "abc", 3, wide, 2); })},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].first);
    EXPECT_EQ(0, results[i].second.result);
    EXPECT_EQ(i < 2 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER, results[i].second.error);
  }
}

// ---------------------------------------------------------------- device

// Sets or removes environment variables for one test and puts them back.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : m_names(std::move(names)) {
    for (const auto& name : m_names) {
      const char* value = std::getenv(name.c_str());
      m_saved.emplace_back(value != nullptr, value ? value : "");
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      if (m_saved[i].first) {
        setenv(m_names[i].c_str(), m_saved[i].second.c_str(), 1);
      } else {
        unsetenv(m_names[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> m_names;
  std::vector<std::pair<bool, std::string>> m_saved;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DeviceRoot, ComesFromOstridDeviceAndIsCreated0700) {
  TempDevice device;
  std::string root = device.Root() + "/nested/deeper";
  setenv("OSTRID_DEVICE", root.c_str(), 1);
  EXPECT_EQ(root, platform::DeviceRoot());
  EXPECT_EQ(0700u, ModeOf(root));
  EXPECT_EQ(0700u, ModeOf(device.Root() + "/nested"));
}

TEST(DeviceRoot, FollowsEveryChangeOfTheEnvironment) {
  TempDevice first;
  EXPECT_EQ(first.Root(), platform::DeviceRoot());
  {
    TempDevice second;
    EXPECT_EQ(second.Root(), platform::DeviceRoot());
  }
  EXPECT_EQ(first.Root(), platform::DeviceRoot());
  // A root removed behind the process's back is made again.
  std::filesystem::remove_all(first.Root());
  EXPECT_EQ(first.Root(), platform::DeviceRoot());
  EXPECT_TRUE(std::filesystem::is_directory(first.Root()));
}

TEST(DeviceRoot, RelativePathIsMadeAbsolute) {
  TempDevice device;
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(device.Root().c_str()));
  setenv("OSTRID_DEVICE", "rel//dev/", 1);
  std::string root = platform::DeviceRoot();
  EXPECT_EQ(0, chdir(cwd));
  EXPECT_EQ(device.Root() + "/rel/dev", root);
  EXPECT_TRUE(std::filesystem::is_directory(device.Root() + "/rel/dev"));
}

TEST(DeviceRoot, DefaultsToXdgStateHomeThenHome) {
  TempDevice device;
  EnvGuard guard({"XDG_STATE_HOME", "HOME"});
  unsetenv("OSTRID_DEVICE");
  setenv("XDG_STATE_HOME", (device.Root() + "/state").c_str(), 1);
  EXPECT_EQ(device.Root() + "/state/ostrid/device", platform::DeviceRoot());
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", (device.Root() + "/home").c_str(), 1);
  EXPECT_EQ(device.Root() + "/home/.local/state/ostrid/device", platform::DeviceRoot());
  setenv("OSTRID_DEVICE", "", 1);  // empty counts as unset
  EXPECT_EQ(device.Root() + "/home/.local/state/ostrid/device", platform::DeviceRoot());
}

TEST(DeviceRoot, WithCreationOffAMissingRootIsNotFoundAndNotMade) {
  TempDevice device;
  const std::string missing = device.Root() + "/missing";
  setenv("OSTRID_DEVICE", missing.c_str(), 1);
  platform::SetDeviceCreationAllowed(false);
  EXPECT_EQ(missing, platform::DeviceRootPath());
  EXPECT_EQ("", platform::DeviceRoot());
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_EQ("", platform::DeviceSubdir("run"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // An existing root is used as ever, directories below it made.
  setenv("OSTRID_DEVICE", device.Root().c_str(), 1);
  EXPECT_EQ(device.Root(), platform::DeviceRoot());
  EXPECT_EQ(device.Root() + "/run", platform::DeviceSubdir("run"));
  platform::SetDeviceCreationAllowed(true);
  setenv("OSTRID_DEVICE", missing.c_str(), 1);
  EXPECT_EQ(missing, platform::DeviceRoot());
}

TEST(DeviceRoot, UnusableRootIsEmptyNotACrash) {
  TempDevice device;
  std::ofstream(device.Root() + "/plainfile") << "x";
  setenv("OSTRID_DEVICE", (device.Root() + "/plainfile/device").c_str(), 1);
  EXPECT_EQ("", platform::DeviceRoot());
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_EQ("", platform::DeviceSubdir("run"));
  std::string host;
  EXPECT_FALSE(platform::DevicePathToHost(u"\\a.txt", &host));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\a.txt"));
}

TEST(DeviceSubdir, CreatesNestedDirectoriesAndRefusesEscapes) {
  TempDevice device;
  EXPECT_EQ(device.Root() + "/run", platform::DeviceSubdir("run"));
  EXPECT_EQ(device.Root() + "/run/windows", platform::DeviceSubdir("run/windows"));
  EXPECT_EQ(0700u, ModeOf(device.Root() + "/run/windows"));
  for (const char* bad : {"", "/etc", "../x", "run/../../x", "a/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ("", platform::DeviceSubdir(bad));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  EXPECT_EQ("", platform::DeviceSubdir(nullptr));
  EXPECT_FALSE(std::filesystem::exists(device.Root() + "/../x"));
}

TEST(DevicePathToHost, MapsIntoFs) {
  TempDevice device;
  const std::string fs = device.Root() + "/fs";
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"\\A\\B.txt", fs + "/A/B.txt"},
      {u"/A/B.txt", fs + "/A/B.txt"},
      {u"A\\B.txt", fs + "/A/B.txt"},
      {u"\\\\A\\\\.\\B.txt\\", fs + "/A/B.txt"},
      {u"\\", fs},
      {u"", fs},
      {u"\\Ostrid\\..x\\x..", fs + "/Ostrid/..x/x.."},
      {u"\\\u00E9t\u00E9.txt", fs + "/\xC3\xA9t\xC3\xA9.txt"},
  };
  for (const auto& [devicePath, expected] : cases) {
    SCOPED_TRACE(expected);
    std::string host;
    ASSERT_TRUE(platform::DevicePathToHost(devicePath.c_str(), &host));
    EXPECT_EQ(expected, host);
  }
  EXPECT_TRUE(std::filesystem::is_directory(fs));
}

TEST(DevicePathToHost, RefusesDotDotWithPathNotFound) {
  TempDevice device;
  for (const char16_t* path : {u"\\..\\registry.db", u"..", u"\\A\\..\\B", u"A/../../etc/passwd", u"\\A\\.."}) {
    std::string host = "unchanged";
    SetLastError(0);
    EXPECT_FALSE(platform::DevicePathToHost(path, &host));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_EQ("unchanged", host);
  }
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileW(u"\\..\\registry.db", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\..\\fs"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// ---------------------------------------------------------------- files

void WriteHostFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

HANDLE Open(const char16_t* path, DWORD access, DWORD disposition) {
  return CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(CreateFile, DispositionsOnExistingAndMissingFiles) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    const char* contentAfter;  // nullptr: no file afterwards
  };
  const std::vector<Case> cases = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
    TempDevice device;
    std::string host = device.FsPath("\\f.txt");
    std::filesystem::create_directories(device.Root() + "/fs");
    if (c.exists) WriteHostFile(host, "old");
    SetLastError(12345);
    HANDLE h = Open(u"\\f.txt", GENERIC_READ | GENERIC_WRITE, c.disposition);
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contentAfter) {
      EXPECT_EQ(c.contentAfter, testsupport::ReadFileBytes(host));
    } else {
      EXPECT_FALSE(std::filesystem::exists(host));
    }
  }
}

TEST(CreateFile, MissingDirectoryIsPathNotFound) {
  TempDevice device;
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\NoDir\\f.txt", GENERIC_WRITE, CREATE_ALWAYS));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\NoDir\\f.txt", GENERIC_READ, OPEN_EXISTING));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(std::filesystem::exists(device.Root() + "/fs/NoDir"));
}

TEST(CreateFile, BadArgumentsAndDirectoriesAreRefused) {
  TempDevice device;
  ASSERT_TRUE(CreateDirectoryW(u"\\Dir", nullptr));
  struct Case {
    const char* what;
    const char16_t* path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"null path", nullptr, GENERIC_READ, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
      {"no access", u"\\x", 0, OPEN_ALWAYS, ERROR_INVALID_PARAMETER},
      {"disposition 0", u"\\x", GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
      {"disposition 6", u"\\x", GENERIC_WRITE, 6, ERROR_INVALID_PARAMETER},
      {"truncate read-only", u"\\x", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
      {"directory for reading", u"\\Dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"directory for writing", u"\\Dir", GENERIC_WRITE, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(c.path, c.access, c.disposition));
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_FALSE(std::filesystem::exists(device.FsPath("\\x")));
}

TEST(FileIo, WriteSeekReadAndResize) {
  TempDevice device;
  HANDLE h = Open(u"\\io.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(h, "\xFF\xFEhello", 7, &count, nullptr));
  EXPECT_EQ(7u, count);
  EXPECT_EQ(7u, GetFileSize(h, nullptr));
  EXPECT_EQ(2u, SetFilePointer(h, 2, nullptr, FILE_BEGIN));
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ("hello", std::string(buffer, count));
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(0u, count);  // end of file
  EXPECT_EQ(4u, SetFilePointer(h, -3, nullptr, FILE_END));
  EXPECT_EQ(5u, SetFilePointer(h, 1, nullptr, FILE_CURRENT));
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(5u, GetFileSize(h, nullptr));
  EXPECT_EQ(10u, SetFilePointer(h, 10, nullptr, FILE_BEGIN));  // beyond the end is allowed
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(10u, GetFileSize(h, nullptr));
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(std::string("\xFF\xFEhel\0\0\0\0\0", 10), testsupport::ReadFileBytes(device.FsPath("\\io.bin")));
}

TEST(FileIo, SixtyFourBitPositionsGoThroughTheHighPart) {
  TempDevice device;
  HANDLE h = Open(u"\\big.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  LONG high = 1;  // 4 GiB + 16
  EXPECT_EQ(16u, SetFilePointer(h, 16, &high, FILE_BEGIN));
  EXPECT_EQ(1, high);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  ASSERT_TRUE(SetEndOfFile(h));  // sparse
  DWORD sizeHigh = 0;
  EXPECT_EQ(16u, GetFileSize(h, &sizeHigh));
  EXPECT_EQ(1u, sizeHigh);
  high = -1;  // back by 32 bytes from the end: 0xFFFFFFE0 with high -1
  EXPECT_EQ(0xFFFFFFF0u, SetFilePointer(h, -32, &high, FILE_END));
  EXPECT_EQ(0, high);
  // Without the high part a position past 4 GiB is refused and nothing moves.
  SetLastError(0);
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, FILE_END));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  high = 0;
  EXPECT_EQ(0xFFFFFFF0u, SetFilePointer(h, 0, &high, FILE_CURRENT));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(FileIo, PointerFailuresLeaveThePointerAlone) {
  TempDevice device;
  HANDLE h = Open(u"\\p.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(3u, SetFilePointer(h, 3, nullptr, FILE_BEGIN));
  SetLastError(0);
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -4, nullptr, FILE_CURRENT));
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, GetLastError());
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, 3));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(3u, SetFilePointer(h, 0, nullptr, FILE_CURRENT));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(FileIo, AccessModeIsEnforced) {
  TempDevice device;
  HANDLE w = Open(u"\\a.txt", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, w);
  char buffer[4];
  DWORD count = 99;
  EXPECT_FALSE(ReadFile(w, buffer, 4, &count, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ(0u, count);
  EXPECT_TRUE(CloseHandle(w));
  HANDLE r = Open(u"\\a.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, r);
  EXPECT_FALSE(WriteFile(r, "x", 1, &count, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(CloseHandle(r));
}

class NotAFile : public platform::KernelObject {};

TEST(FileIo, HandlesThatAreNotOpenFilesGiveInvalidHandle) {
  TempDevice device;
  HANDLE closed = Open(u"\\c.txt", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, closed);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE other = platform::RegisterHandle(std::make_shared<NotAFile>());
  ASSERT_NE(nullptr, other);
  for (HANDLE h : {closed, other, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    DWORD count = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "x", 1, &count, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(h, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, FILE_BEGIN));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(FlushFileBuffers(h));
  }
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_TRUE(CloseHandle(other));
}

TEST(FileAttributes, ExistingAndMissingPaths) {
  TempDevice device;
  ASSERT_TRUE(CreateDirectoryW(u"\\Ostrid", nullptr));
  HANDLE h = Open(u"\\Ostrid\\log.txt", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(u"\\Ostrid"));
  EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(u"\\Ostrid\\log.txt"));
  const std::vector<std::pair<const char16_t*, DWORD>> missing = {
      {u"\\Ostrid\\absent.txt", ERROR_FILE_NOT_FOUND}, {u"\\OstridDaemon.log.txt", ERROR_FILE_NOT_FOUND},
      {u"\\NoDir\\absent.txt", ERROR_PATH_NOT_FOUND},  {u"\\Ostrid\\log.txt\\below", ERROR_PATH_NOT_FOUND},
      {u"\\Ostrid\\..\\Ostrid", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& [path, error] : missing) {
    SetLastError(0);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path));
    EXPECT_EQ(error, GetLastError());
  }
}

TEST(FileAttributes, DeleteFileAndCreateDirectory) {
  TempDevice device;
  EXPECT_TRUE(CreateDirectoryW(u"\\D", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"\\D", nullptr));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_FALSE(CreateDirectoryW(u"\\X\\Y", nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(CreateDirectoryW(u"\\D\\..\\..\\escape", nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(std::filesystem::exists(device.Root() + "/escape"));

  HANDLE h = Open(u"\\D\\f", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_FALSE(DeleteFileW(u"\\D"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(DeleteFileW(u"\\D\\f"));
  EXPECT_FALSE(DeleteFileW(u"\\D\\f"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(DeleteFileW(u"\\Gone\\f"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

TEST(FileErrors, ErrnoMapsToWin32Numbers) {
  const std::vector<std::pair<int, DWORD>> cases = {
      {ENOENT, ERROR_FILE_NOT_FOUND},    {EACCES, ERROR_ACCESS_DENIED}, {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EEXIST, ERROR_FILE_EXISTS},   {ENOSPC, ERROR_DISK_FULL},
      {EINVAL, ERROR_INVALID_PARAMETER}, {EIO, ERROR_GEN_FAILURE},      {EROFS, ERROR_GEN_FAILURE},
  };
  for (const auto& [err, win32] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(win32, platform::Win32ErrorFromErrno(err));
  }
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, platform::Win32ErrorFromErrno(ENOENT, true));
}

TEST(FileErrors, PermissionDeniedIsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDevice device;
  ASSERT_TRUE(CreateDirectoryW(u"\\Locked", nullptr));
  HANDLE h = Open(u"\\Locked\\f", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  ASSERT_EQ(0, chmod(device.FsPath("\\Locked\\f").c_str(), 0400));
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesW(u"\\Locked\\f"));
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\Locked\\f", GENERIC_WRITE, OPEN_EXISTING));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  ASSERT_EQ(0, chmod(device.FsPath("\\Locked").c_str(), 0));
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\Locked\\g", GENERIC_WRITE, CREATE_NEW));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  chmod(device.FsPath("\\Locked").c_str(), 0700);
}

// ---------------------------------------------------------------- debug output

// Points standard error at one end of a datagram-like socket pair while it
// lives: each write(2) arrives as one message, so tests can count writes.
class StderrCapture {
 public:
  StderrCapture() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m_pair) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    int size = 1 << 20;
    setsockopt(m_pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(m_pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    dup2(m_pair[0], STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    close(m_pair[0]);
    close(m_pair[1]);
  }
  void Restore() {
    if (m_saved < 0) return;
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }
  // The messages written so far (non-blocking).
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t n = recv(m_pair[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    return writes;
  }

 private:
  int m_pair[2] = {-1, -1};
  int m_saved = -1;
};

TEST(DebugOutput, EachStringIsOneUtf8WriteToStandardError) {
  std::u16string longLine;
  for (int i = 0; i < 500; ++i) longLine += u"\u00E9\u20AC";
  longLine += u"\n";
  std::vector<std::string> writes;
  {
    StderrCapture capture;
    OutputDebugStringW(u"[INFO][Main]caf\u00E9 \U0001F600\n");
    OutputDebugStringW(longLine.c_str());
    OutputDebugStringW(u"");
    OutputDebugStringW(nullptr);
    WCHAR lone[] = {u'a', 0xD800, u'\n', 0};
    OutputDebugStringW(lone);
    writes = capture.Writes();
  }
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ("[INFO][Main]caf\xC3\xA9 \xF0\x9F\x98\x80\n", writes[0]);
  EXPECT_EQ(platform::Utf16ToUtf8(longLine), writes[1]);
  EXPECT_EQ(2501u, writes[1].size());
  EXPECT_EQ("a\xEF\xBF\xBD\n", writes[2]);
}

TEST(DebugOutput, HookReplacesStandardErrorUntilCleared) {
  std::vector<std::u16string> hooked;
  std::vector<std::string> writes;
  {
    StderrCapture capture;
    platform::SetDebugOutputHook([&](const std::u16string& text) { hooked.push_back(text); });
    OutputDebugStringW(u"to the hook\n");
    platform::SetDebugOutputHook(nullptr);
    OutputDebugStringW(u"to stderr\n");
    writes = capture.Writes();
  }
  EXPECT_EQ(std::vector<std::u16string>{u"to the hook\n"}, hooked);
  EXPECT_EQ(std::vector<std::string>{"to stderr\n"}, writes);
}

TEST(DebugOutput, HookIsSafeFromManyThreads) {
  testsupport::DebugCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::u16string line = u"thread " + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"\n";
      for (int i = 0; i < 200; ++i) OutputDebugStringW(line.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(1600u, capture.RawLines().size());
  for (int t = 0; t < 8; ++t) EXPECT_EQ(200u, capture.Count("thread " + std::to_string(t) + "\n"));
}

}  // namespace
