// The device root's guard rails: a root that is not the user's alone is
// refused, device paths resolve beneath the root and never through a symbolic
// link (with openat2 and with the walk that stands in for it), and where a
// regular file is meant nothing else is opened, and nothing blocks.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::OutsideDir;
using testsupport::TempDevice;

void MakeParents(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
}

// ---- opening beneath a directory ---------------------------------------------

struct BeneathCase {
  const char* what;
  const char* path;
  int flags;
  int err;  // 0: it opens
};

TEST(OpenBeneath, NeverFollowsALinkWithOrWithoutOpenat2) {
  TempDevice device;  // a private directory to build the tree in
  OutsideDir outside;
  const std::string& base = device.Root();
  std::filesystem::create_directories(base + "/dir/sub");
  std::ofstream(base + "/dir/file") << "inside";
  ASSERT_EQ(symlink(outside.Path().c_str(), (base + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink(outside.Target().c_str(), (base + "/dir/linkfile").c_str()), 0);
  ASSERT_EQ(symlink((outside.Path() + "/new").c_str(), (base + "/dangling").c_str()), 0);
  platform::UniqueFd dir(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  const std::set<std::string> before = outside.Snapshot();

  const std::vector<BeneathCase> cases = {
      {"a plain file", "dir/file", O_RDONLY, 0},
      {"a plain directory", "dir//sub/.", O_PATH | O_DIRECTORY, 0},
      {"the directory itself", "", O_PATH | O_DIRECTORY, 0},
      {"a link on the way", "linkdir/target", O_RDONLY, ELOOP},
      {"a link at the end", "dir/linkfile", O_RDWR, ELOOP},
      {"a link at the end, as a path", "dir/linkfile", O_PATH, ELOOP},
      {"a linked directory at the end", "linkdir", O_PATH | O_DIRECTORY, ELOOP},
      {"a dangling link, created through", "dangling", O_WRONLY | O_CREAT, ELOOP},
      {"a file made in a linked directory", "linkdir/new", O_WRONLY | O_CREAT, ELOOP},
      {"a '..' component", "dir/../dir/file", O_RDONLY, EINVAL},
      {"an absolute path", "/etc/hostname", O_RDONLY, EINVAL},
  };
  using Open = platform::UniqueFd (*)(int, std::string_view, int, mode_t);
  const std::vector<std::pair<const char*, Open>> ways = {{"openat2", platform::OpenBeneath},
                                                          {"walk", platform::OpenBeneathByWalk}};
  for (const auto& [way, open] : ways) {
    for (const BeneathCase& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.what);
      errno = 0;
      platform::UniqueFd fd = open(dir.Get(), c.path, c.flags, 0600);
      EXPECT_EQ(fd.Valid(), c.err == 0);
      if (c.err != 0) {
        EXPECT_EQ(errno, c.err) << std::strerror(errno);
      }
      EXPECT_EQ(outside.Snapshot(), before);
    }
  }
}

// ---- device calls through links -----------------------------------------------

struct LinkCase {
  const char* what;
  const char* link;             // below the root
  bool toDirectory;             // the link points at the outside directory, else at its file
  std::function<bool()> fails;  // true when the call failed (the last error is checked after)
};

HANDLE Create(LPCWSTR path, DWORD access, DWORD disposition) {
  return CreateFileW(path, access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(DevicePaths, ALinkAnywhereBelowTheRootIsRefusedAndNothingOutsideChanges) {
  const std::vector<LinkCase> cases = {
      {"fs/ itself", "fs", true,
       [] { return Create(u"\\new.txt", GENERIC_WRITE, CREATE_ALWAYS) == INVALID_HANDLE_VALUE; }},
      {"a folder under fs/", "fs/Sub", true,
       [] { return Create(u"\\Sub\\new.txt", GENERIC_WRITE, OPEN_ALWAYS) == INVALID_HANDLE_VALUE; }},
      {"a folder made in a linked folder", "fs/Sub", true, [] { return !CreateDirectoryW(u"\\Sub\\New", nullptr); }},
      {"a file, truncated", "fs/file.txt", false,
       [] { return Create(u"\\file.txt", GENERIC_WRITE, TRUNCATE_EXISTING) == INVALID_HANDLE_VALUE; }},
      {"a file, read", "fs/file.txt", false,
       [] { return Create(u"/file.txt", GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE; }},
      {"a file, deleted", "fs/file.txt", false, [] { return !DeleteFileW(u"\\file.txt"); }},
      {"a file, looked at", "fs/file.txt", false,
       [] { return GetFileAttributesW(u"\\file.txt") == INVALID_FILE_ATTRIBUTES; }},
      {"a file in a linked folder, as a host path", "fs/Sub", true,
       [] {
         std::string host;
         return !platform::DevicePathToHost(u"\\Sub\\target", &host);
       }},
      {"run/ itself", "run", true, [] { return CreateEventW(nullptr, TRUE, FALSE, u"LinkedEvent") == nullptr; }},
      {"run/events", "run/events", true, [] { return CreateEventW(nullptr, TRUE, FALSE, u"LinkedEvent") == nullptr; }},
      {"an event's file", "run/events/LinkedEvent", false,
       [] { return CreateEventW(nullptr, TRUE, FALSE, u"LinkedEvent") == nullptr; }},
      {"run/, for the window messages", "run", true, [] { return RegisterWindowMessageW(u"Linked") == 0; }},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice device;
    OutsideDir outside;
    const std::string link = device.Root() + "/" + c.link;
    MakeParents(link);
    ASSERT_EQ(symlink((c.toDirectory ? outside.Path() : outside.Target()).c_str(), link.c_str()), 0);
    const std::set<std::string> before = outside.Snapshot();
    SetLastError(0);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(outside.Snapshot(), before);
  }
}

// ---- regular files only ---------------------------------------------------------

enum class Kind { kFifo, kSocket };

struct NotRegularCase {
  const char* what;
  const char* path;  // below the root
  Kind kind;
  std::function<bool()> refused;  // true when the call refused it as it should
};

TEST(DevicePaths, WhereARegularFileIsMeantNothingElseIsOpened) {
  const std::vector<NotRegularCase> cases = {
      {"a FIFO as a file to write", "fs/pipe", Kind::kFifo,
       [] {
         return Create(u"\\pipe", GENERIC_WRITE, OPEN_ALWAYS) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_ACCESS_DENIED;
       }},
      {"a FIFO as a file to read", "fs/pipe", Kind::kFifo,
       [] {
         return Create(u"\\pipe", GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_ACCESS_DENIED;
       }},
      {"a socket as a file", "fs/sock", Kind::kSocket,
       [] {
         return Create(u"\\sock", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_ACCESS_DENIED;
       }},
      {"a FIFO as an event's file", "run/events/PipeEvent", Kind::kFifo,
       [] {
         return CreateEventW(nullptr, TRUE, FALSE, u"PipeEvent") == nullptr && GetLastError() == ERROR_ACCESS_DENIED;
       }},
      {"a FIFO as the window-message table", "run/window-messages", Kind::kFifo,
       [] { return RegisterWindowMessageW(u"Piped") == 0 && GetLastError() == ERROR_ACCESS_DENIED; }},
      {"a FIFO among the class entries", "run/classes/0000ABCD", Kind::kFifo,
       [] { return FindWindowW(u"PipedClass", nullptr) == nullptr; }},
  };
  for (const NotRegularCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice device;
    const std::string path = device.Root() + "/" + c.path;
    MakeParents(path);
    platform::UniqueFd held;
    if (c.kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // Held open at both ends, so that an open that does not refuse the FIFO
      // succeeds (and the case fails) instead of blocking.
      held.Reset(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    } else {
      held.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(bind(held.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(held.Valid());
    EXPECT_TRUE(c.refused()) << "last error " << GetLastError();
  }
}

// A file the platform replaces takes nothing planted at its name or at the
// temporary names an attacker could guess: a link there is not followed, a
// FIFO is not opened, and a link on the way fails the call.
TEST(DevicePaths, AReplacedFileTakesNothingPlantedAtOrBesideIt) {
  TempDevice device;
  OutsideDir outside;
  const std::string run = device.Root() + "/run";
  std::filesystem::create_directories(run);
  { std::ofstream(outside.Target()) << "outside"; }
  const std::set<std::string> before = outside.Snapshot();
  // What a writer with a predictable temporary name would have opened.
  const std::string guessed = run + "/status.tmp" + std::to_string(getpid());
  ASSERT_EQ(symlink(outside.Target().c_str(), guessed.c_str()), 0);
  ASSERT_EQ(mkfifo((run + "/status.tmp").c_str(), 0600), 0);
  // A link at the name itself is replaced, not written through.
  ASSERT_EQ(symlink(outside.Target().c_str(), (run + "/status").c_str()), 0);

  ASSERT_TRUE(platform::ReplaceDeviceFile("run/status", "first\n"));
  ASSERT_TRUE(platform::ReplaceDeviceFile("run/status", "second\n"));
  struct stat st {};
  ASSERT_EQ(lstat((run + "/status").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(run + "/status");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "second\n");
  EXPECT_EQ(outside.Snapshot(), before);
  // Nothing is left beside it but what was planted.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(run)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"status", "status.tmp", "status.tmp" + std::to_string(getpid())}));

  // A folder on the way that is a link is refused.
  std::filesystem::create_directories(outside.Path() + "/dir");
  ASSERT_EQ(symlink((outside.Path() + "/dir").c_str(), (run + "/linked").c_str()), 0);
  const std::set<std::string> withDir = outside.Snapshot();
  EXPECT_FALSE(platform::ReplaceDeviceFile("run/linked/status", "x"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
  EXPECT_EQ(outside.Snapshot(), withDir);
  EXPECT_FALSE(platform::ReplaceDeviceFile("run/missing/status", "x"));
  EXPECT_FALSE(platform::ReplaceDeviceFile("../status", "x"));
}

// ---- the root's owner and mode --------------------------------------------------

struct RootCase {
  const char* what;
  std::function<bool(const std::string&)> arrange;  // false: not possible here
  bool accepted;
};

TEST(DeviceRoot, OnlyARootOfTheUserThatNoOneElseMayWriteIsUsed) {
  const std::vector<RootCase> cases = {
      {"mode 0700", [](const std::string& root) { return chmod(root.c_str(), 0700) == 0; }, true},
      {"mode 0755", [](const std::string& root) { return chmod(root.c_str(), 0755) == 0; }, true},
      {"writable by its group", [](const std::string& root) { return chmod(root.c_str(), 0770) == 0; }, false},
      {"writable by others", [](const std::string& root) { return chmod(root.c_str(), 0703) == 0; }, false},
      {"owned by another user",
       [](const std::string& root) { return geteuid() == 0 && chown(root.c_str(), 65534, 65534) == 0; }, false},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice device;
    if (!c.arrange(device.Root())) {
      std::printf("skipped (cannot arrange it here): %s\n", c.what);
      continue;
    }
    SetLastError(0);
    EXPECT_EQ(platform::DeviceRoot(), c.accepted ? device.Root() : "");
    HANDLE file = Create(u"\\file.txt", GENERIC_WRITE, CREATE_ALWAYS);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.accepted);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!c.accepted) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      EXPECT_FALSE(std::filesystem::exists(device.Root() + "/fs"));
    }
  }
}

}  // namespace
