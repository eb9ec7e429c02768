// Windows and window messages inside one process: classes, handles and
// endpoints, the message queue and loop, records arriving over the window's
// socket (as another process posts them), bounds, leftovers, registered
// messages and the socket path limit.
// ctest-label: concurrent
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/window.h"
#include "tests/support/TestSupport.h"

namespace {

// ---- a recording window procedure ------------------------------------------

struct Call {
  HWND hWnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Call&) const = default;
};

std::mutex g_callsMutex;
std::vector<Call> g_calls;
std::atomic<LRESULT> g_createAnswer{0};

LRESULT CALLBACK RecordingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back({hWnd, msg, wParam, lParam});
  }
  if (msg == WM_CREATE) return g_createAnswer.load();
  if (msg >= WM_USER) return static_cast<LRESULT>(wParam + 1);
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(g_callsMutex);
  return g_calls;
}

std::string Hex8(DWORD value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Classes live for the whole process, so each test takes fresh names.
std::u16string FreshClassName() {
  static int counter = 0;
  return u"TestWindowClass" + testsupport::ToUtf16(std::to_string(++counter));
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.clear();
    g_createAnswer = 0;
  }

  // The main thread's queue outlives the test: leave it empty.
  void TearDown() override {
    for (HWND hWnd : m_windows) DestroyWindow(hWnd);
    constexpr UINT kEndOfTest = 0x7FFF;
    ASSERT_TRUE(PostMessageW(nullptr, kEndOfTest, 0, 0));
    MSG msg{};
    do {
      ASSERT_NE(GetMessageW(&msg, nullptr, 0, 0), -1);
    } while (msg.message != kEndOfTest);
  }

  // Registers a fresh class with the recording procedure; returns its name.
  std::u16string RegisterFreshClass() {
    std::u16string name = FreshClassName();
    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = name.c_str();
    EXPECT_NE(RegisterClassW(&wc), 0) << GetLastError();
    return name;
  }

  HWND Create(const std::u16string& className, const char16_t* title = nullptr) {
    HWND hWnd = CreateWindowExW(0, className.c_str(), title, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (hWnd != nullptr) m_windows.push_back(hWnd);
    return hWnd;
  }

  HWND CreateFresh(const char16_t* title = nullptr) { return Create(RegisterFreshClass(), title); }

  std::string SocketPath(HWND hWnd) const { return m_device.Root() + "/run/windows/" + Hex8(HandleToDword(hWnd)); }
  std::string ClassEntryPath(HWND hWnd) const { return m_device.Root() + "/run/classes/" + Hex8(HandleToDword(hWnd)); }

  testsupport::TempDevice m_device;
  std::vector<HWND> m_windows;
};

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// A connection to a window's socket, as another process would open it.
int ConnectRaw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Record(DWORD msg, DWORD wParam, DWORD lParam, DWORD pad = 0) {
  std::string bytes;
  for (DWORD word : {msg, wParam, lParam, pad}) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((word >> (8 * b)) & 0xFF));
  }
  return bytes;
}

void SendRaw(const std::string& path, const std::string& bytes) {
  int fd = ConnectRaw(path);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

MSG NextMessage(HWND filter = nullptr) {
  MSG msg{};
  EXPECT_NE(GetMessageW(&msg, filter, 0, 0), -1);
  return msg;
}

// ---- classes ----------------------------------------------------------------

TEST_F(WindowTest, RegisterClassRefusesIncompleteClasses) {
  std::u16string name = FreshClassName();
  std::u16string tooLong(256, u'x');
  struct Case {
    const char* what;
    WNDPROC proc;
    const char16_t* className;
  } cases[] = {
      {"no procedure", nullptr, name.c_str()},
      {"no name", RecordingProc, nullptr},
      {"empty name", RecordingProc, u""},
      {"name over 255 units", RecordingProc, tooLong.c_str()},
  };
  for (const Case& c : cases) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = c.proc;
    wc.lpszClassName = c.className;
    SetLastError(0);
    EXPECT_EQ(RegisterClassW(&wc), 0) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(RegisterClassW(nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, RegisterClassTwiceFailsWhateverTheCase) {
  std::u16string name = RegisterFreshClass();
  std::u16string upper = name;
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  WNDCLASSW wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = upper.c_str();
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(WindowTest, CreateWithUnknownClassFails) {
  HWND hWnd = Create(u"NoSuchClassAnywhere");
  EXPECT_EQ(hWnd, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WindowTest, DaemonStyleClassAndWindowWork) {
  std::u16string name = FreshClassName();
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = RecordingProc;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = name.c_str();
  EXPECT_NE(wc.hbrBackground, nullptr);
  ATOM atom = RegisterClassW(&wc);
  ASSERT_NE(atom, 0);
  HWND byName = Create(name);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), byName);
  // A class may also be named by its atom.
  HWND byAtom = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(atom)), nullptr, 0, 0, 0, 0, 0,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(byAtom, nullptr);
  m_windows.push_back(byAtom);
  EXPECT_TRUE(IsWindow(byAtom));
}

// ---- handles and endpoints --------------------------------------------------

TEST_F(WindowTest, HandlesAreUniqueAndNameTheirSockets) {
  std::u16string name = RegisterFreshClass();
  std::set<DWORD> seen;
  for (int i = 0; i < 64; ++i) {
    HWND hWnd = Create(name);
    ASSERT_NE(hWnd, nullptr) << GetLastError();
    DWORD handle = HandleToDword(hWnd);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, 0xFFFFFFFFu);
    EXPECT_TRUE(seen.insert(handle).second) << Hex8(handle);
    EXPECT_EQ(DwordToHwnd(handle), hWnd);
    EXPECT_TRUE(IsSocket(SocketPath(hWnd))) << SocketPath(hWnd);
    EXPECT_TRUE(Exists(ClassEntryPath(hWnd)));
    EXPECT_TRUE(IsWindow(hWnd));
  }
}

TEST_F(WindowTest, CreateSendsWmCreateAndDestroySendsWmDestroy) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(DestroyWindow(hWnd));
  std::vector<Call> expected{{hWnd, WM_CREATE, 0, 0}, {hWnd, WM_DESTROY, 0, 0}};
  EXPECT_EQ(Calls(), expected);
  EXPECT_FALSE(IsWindow(hWnd));
  EXPECT_FALSE(Exists(SocketPath(hWnd)));
  EXPECT_FALSE(Exists(ClassEntryPath(hWnd)));
  EXPECT_FALSE(DestroyWindow(hWnd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessageW(hWnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, ProcedureRefusingWmCreateFailsTheCreation) {
  g_createAnswer = -1;
  HWND hWnd = CreateFresh();
  EXPECT_EQ(hWnd, nullptr);
  ASSERT_EQ(Calls().size(), 1u);
  HWND attempted = Calls()[0].hWnd;
  EXPECT_FALSE(IsWindow(attempted));
  EXPECT_FALSE(Exists(SocketPath(attempted)));
  EXPECT_FALSE(Exists(ClassEntryPath(attempted)));
}

TEST_F(WindowTest, OnlyTheOwningThreadDestroysAWindow) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  BOOL destroyed = TRUE;
  DWORD error = 0;
  std::thread([&] {
    destroyed = DestroyWindow(hWnd);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsWindow(hWnd));
}

TEST_F(WindowTest, InvalidHandlesAreNoWindows) {
  EXPECT_FALSE(IsWindow(nullptr));
  for (DWORD handle : {0xFFFFFFFFu, 0x12345678u}) {
    EXPECT_FALSE(IsWindow(DwordToHwnd(handle))) << Hex8(handle);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(DwordToHwnd(handle), WM_USER, 1, 2)) << Hex8(handle);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << Hex8(handle);
  }
}

// ---- the message loop -------------------------------------------------------

TEST_F(WindowTest, PostedMessageIsDispatchedToTheProcedure) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(PostMessageW(hWnd, WM_USER + 5, 41, -7));
  MSG msg = NextMessage();
  EXPECT_EQ(msg.hwnd, hWnd);
  EXPECT_EQ(msg.message, WM_USER + 5);
  EXPECT_EQ(msg.wParam, 41u);
  EXPECT_EQ(msg.lParam, -7);
  EXPECT_FALSE(TranslateMessage(&msg));
  EXPECT_EQ(DispatchMessageW(&msg), 42);
  EXPECT_EQ(Calls().back(), (Call{hWnd, WM_USER + 5, 41, -7}));
}

TEST_F(WindowTest, QuitComesAfterTheMessagesPostedBeforeIt) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(PostMessageW(hWnd, WM_USER, 1, 0));
  PostQuitMessage(3);
  ASSERT_TRUE(PostMessageW(hWnd, WM_USER, 2, 0));
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(msg.hwnd, nullptr);
  // The quit is taken once: the next message is a new one.
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 9, 0));
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 9u);
  EXPECT_EQ(DispatchMessageW(&msg), 0);  // a thread message has no procedure
}

TEST_F(WindowTest, PostedQuitRecordEndsTheLoop) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  SendRaw(SocketPath(hWnd), Record(WM_QUIT, 5, 0));
  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 5u);
}

TEST_F(WindowTest, GetMessageFiltersByWindowAndRange) {
  HWND first = CreateFresh();
  HWND second = CreateFresh();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(PostMessageW(first, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(second, WM_USER + 2, 2, 0));
  ASSERT_TRUE(PostMessageW(first, WM_USER + 3, 3, 0));
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, second, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3), 1);
  EXPECT_EQ(msg.wParam, 3u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 1u);
}

TEST_F(WindowTest, GetMessageRejectsBadArguments) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  BOOL result = 0;
  DWORD error = 0;
  std::thread([&] {
    MSG msg{};
    result = GetMessageW(&msg, hWnd, 0, 0);
    error = GetLastError();
  }).join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, MessagesGoToTheThreadThatCreatedTheWindow) {
  std::u16string name = RegisterFreshClass();
  std::atomic<HWND> created{nullptr};
  std::atomic<bool> attempted{false};
  MSG received{};
  std::thread owner([&] {
    HWND hWnd = CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    created = hWnd;
    attempted = true;
    if (hWnd == nullptr) return;
    GetMessageW(&received, nullptr, 0, 0);
    DestroyWindow(hWnd);
  });
  while (!attempted.load()) std::this_thread::yield();
  HWND hWnd = created.load();
  if (hWnd == nullptr) owner.join();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(PostMessageW(hWnd, WM_USER, 77, 0));
  // This thread's own queue holds only what was posted to it.
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 1, 0));
  MSG mine = NextMessage();
  EXPECT_EQ(mine.hwnd, nullptr);
  EXPECT_EQ(mine.wParam, 1u);
  owner.join();
  EXPECT_EQ(received.hwnd, hWnd);
  EXPECT_EQ(received.wParam, 77u);
}

TEST_F(WindowTest, AThreadQueueHoldsAtMostTenThousandMessages) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostMessageW(hWnd, WM_USER, static_cast<WPARAM>(i), 0)) << i;
  EXPECT_FALSE(PostMessageW(hWnd, WM_USER, 10000, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 10000, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(NextMessage().wParam, 0u);
  EXPECT_TRUE(PostMessageW(hWnd, WM_USER, 10000, 0));
  // PostQuitMessage is not a queued message: it still gets through.
  PostQuitMessage(0);
  MSG msg{};
  int taken = 0;
  while (GetMessageW(&msg, nullptr, 0, 0) == 1) ++taken;
  EXPECT_EQ(taken, 10000);
}

// ---- records over the socket ------------------------------------------------

TEST_F(WindowTest, RecordsFromTheSocketArriveInOrder) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  for (DWORD i = 0; i < 200; ++i) SendRaw(SocketPath(hWnd), Record(WM_USER + 1, i, static_cast<DWORD>(-1)));
  for (DWORD i = 0; i < 200; ++i) {
    MSG msg = NextMessage();
    ASSERT_EQ(msg.hwnd, hWnd);
    ASSERT_EQ(msg.message, WM_USER + 1);
    ASSERT_EQ(msg.wParam, i);
    ASSERT_EQ(msg.lParam, -1);
  }
}

TEST_F(WindowTest, MalformedRecordsAreDroppedAndLaterOnesArrive) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  std::string path = SocketPath(hWnd);
  SendRaw(path, Record(WM_USER, 1, 0).substr(0, 9));             // short
  SendRaw(path, Record(WM_USER, 2, 0, 0x01000000));              // padding not zero
  SendRaw(path, std::string(16, '\xFF'));                        // garbage
  SendRaw(path, "");                                             // nothing at all
  SendRaw(path, Record(WM_USER, 3, 0) + Record(WM_USER, 4, 0));  // one record a connection
  SendRaw(path, Record(WM_USER, 5, 0));
  EXPECT_EQ(NextMessage().wParam, 3u);
  EXPECT_EQ(NextMessage().wParam, 5u);
  EXPECT_TRUE(IsWindow(hWnd));
}

TEST_F(WindowTest, SilentConnectionIsDroppedWithoutBlockingTheWindow) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  int silent = ConnectRaw(SocketPath(hWnd));
  ASSERT_GE(silent, 0);
  SendRaw(SocketPath(hWnd), Record(WM_USER, 8, 0));
  EXPECT_EQ(NextMessage().wParam, 8u);  // arrives once the silent one has timed out
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // the window hung up on it
  ::close(silent);
}

TEST_F(WindowTest, StalledPartialRecordsDoNotHoldUpAWholeOne) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  // More peers than may be half-read at once, each with a record's first
  // byte; they stay connected.
  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectRaw(SocketPath(hWnd));
    ASSERT_GE(fd, 0) << "peer " << i;
    stalled.push_back(fd);
    ASSERT_EQ(::send(fd, "\x02", 1, MSG_NOSIGNAL), 1);
  }
  SendRaw(SocketPath(hWnd), Record(WM_USER, 9, 0));
  EXPECT_EQ(NextMessage().wParam, 9u);
  char byte;
  EXPECT_EQ(::recv(stalled.front(), &byte, 1, 0), 0);  // dropped, not delivered
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(IsWindow(hWnd));
}

TEST_F(WindowTest, AFullQueueKeepsSocketRecordsWaitingUntilThereIsRoom) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostMessageW(hWnd, WM_USER, 0, 0));
  for (DWORD i = 1; i <= 3; ++i) SendRaw(SocketPath(hWnd), Record(WM_USER + 1, i, 0));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(NextMessage().message, WM_USER);
  for (DWORD i = 1; i <= 3; ++i) {
    MSG msg = NextMessage();
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, i);
  }
}

TEST_F(WindowTest, ConcurrentPostersLoseNothingAndKeepTheirOrder) {
  HWND hWnd = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  constexpr int kSenders = 8;
  constexpr DWORD kEach = 300;
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (DWORD i = 0; i < kEach; ++i) {
        if (sender % 2 == 0) {
          PostMessageW(hWnd, WM_USER, i, sender);  // queued directly
        } else {
          SendRaw(SocketPath(hWnd), Record(WM_USER, i, static_cast<DWORD>(sender)));  // through the socket
        }
      }
    });
  }
  std::vector<DWORD> next(kSenders, 0);
  for (DWORD taken = 0; taken < kSenders * kEach; ++taken) {
    MSG msg = NextMessage();
    ASSERT_EQ(msg.message, WM_USER);
    ASSERT_GE(msg.lParam, 0);
    ASSERT_LT(msg.lParam, kSenders);
    ASSERT_EQ(msg.wParam, next[static_cast<std::size_t>(msg.lParam)]++) << "sender " << msg.lParam;
  }
  for (std::thread& t : senders) t.join();
}

TEST_F(WindowTest, PostingWhileWindowsComeAndGoIsSafe) {
  std::u16string name = RegisterFreshClass();
  std::atomic<DWORD> current{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop.load()) {
      HWND target = DwordToHwnd(current.load());
      if (target != nullptr) {
        PostMessageW(target, WM_USER, 0, 0);
        IsWindow(target);
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    HWND hWnd = Create(name);
    ASSERT_NE(hWnd, nullptr);
    current = HandleToDword(hWnd);
    std::this_thread::yield();
    ASSERT_TRUE(DestroyWindow(hWnd));
    m_windows.pop_back();
    EXPECT_FALSE(IsWindow(hWnd));
  }
  stop = true;
  poster.join();
  // Nothing of the destroyed windows is left to take.
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 0, 0));
  EXPECT_EQ(NextMessage().message, WM_USER + 1);
}

TEST_F(WindowTest, DestroyDropsQueuedMessages) {
  HWND hWnd = CreateFresh();
  HWND other = CreateFresh();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(PostMessageW(hWnd, WM_USER, 1, 0));
  ASSERT_TRUE(PostMessageW(other, WM_USER, 2, 0));
  ASSERT_TRUE(DestroyWindow(hWnd));
  MSG msg = NextMessage();
  EXPECT_EQ(msg.hwnd, other);
  EXPECT_EQ(msg.wParam, 2u);
}

// ---- finding windows and leftovers ------------------------------------------

TEST_F(WindowTest, FindWindowMatchesClassAndTitleWithoutRegardToCase) {
  std::u16string name = RegisterFreshClass();
  HWND hWnd = Create(name, u"Some Title");
  ASSERT_NE(hWnd, nullptr);
  std::u16string lower = name;
  for (char16_t& c : lower) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  EXPECT_EQ(FindWindowW(lower.c_str(), nullptr), hWnd);
  EXPECT_EQ(FindWindowW(name.c_str(), u"some title"), hWnd);
  EXPECT_EQ(FindWindowW(nullptr, u"SOME TITLE"), hWnd);
  EXPECT_EQ(FindWindowW(name.c_str(), u"Other"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindWindowW(u"NoSuchClassAnywhere", nullptr), nullptr);
}

TEST_F(WindowTest, FindWindowIgnoresForeignAndBrokenEntries) {
  std::string classes = m_device.Root() + "/run/classes/";
  std::filesystem::create_directories(classes);
  std::ofstream(classes + "not-a-handle") << "X";
  std::ofstream(classes + "0000ABCD") << "NoZeroByteHere";
  std::ofstream(classes + "0000ABCE") << std::string(100000, 'A') << '\0';
  std::ofstream(classes + "0000ABCF") << "Broken" << '\0' << "t";  // names no live socket
  EXPECT_EQ(FindWindowW(u"Broken", nullptr), nullptr);
  EXPECT_EQ(FindWindowW(u"NoZeroByteHere", nullptr), nullptr);
  HWND hWnd = CreateFresh(u"t");
  ASSERT_NE(hWnd, nullptr);
  EXPECT_EQ(FindWindowW(nullptr, u"t"), hWnd);
  EXPECT_FALSE(Exists(classes + "0000ABCF"));  // a dead entry met on the way is removed
}

TEST_F(WindowTest, LeftoverSocketIsNoWindowAndIsRemovedWhenFound) {
  // What a killed process leaves behind: a bound socket nobody listens on,
  // and its class entry.
  DWORD handle = 0x0BADF00D;
  std::string socketPath = m_device.Root() + "/run/windows/" + Hex8(handle);
  std::string entryPath = m_device.Root() + "/run/classes/" + Hex8(handle);
  std::filesystem::create_directories(m_device.Root() + "/run/windows");
  std::filesystem::create_directories(m_device.Root() + "/run/classes");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::close(fd);
  std::ofstream(entryPath) << "LeftoverClass" << '\0';

  HWND hWnd = DwordToHwnd(handle);
  EXPECT_FALSE(IsWindow(hWnd));
  EXPECT_FALSE(PostMessageW(hWnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(FindWindowW(u"LeftoverClass", nullptr), nullptr);
  EXPECT_FALSE(Exists(socketPath));
  EXPECT_FALSE(Exists(entryPath));
}

// ---- fork --------------------------------------------------------------------

// Runs in a child forked without exec: returns 0 when everything worked.
int ForkedChild(HWND parentWindow, const std::u16string& className, const std::string& windowsDir) {
  if (!IsWindow(parentWindow)) return 2;
  if (!PostMessageW(parentWindow, WM_USER + 7, 1, 2)) return 3;
  HWND own = CreateWindowExW(0, className.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (own == nullptr) return 4;
  int fd = ConnectRaw(windowsDir + Hex8(HandleToDword(own)));
  std::string record = Record(WM_USER + 8, 3, 4);
  if (fd < 0 || ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) != 16) return 5;
  ::close(fd);
  MSG msg{};
  if (GetMessageW(&msg, nullptr, 0, 0) != 1 || msg.hwnd != own || msg.message != WM_USER + 8) return 6;
  return 0;  // exit() runs: the child's window goes, the parent's stays
}

TEST_F(WindowTest, ForkedChildHasWindowsOfItsOwnAndLeavesTheParentsAlone) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "threads cannot be started after a fork under the thread sanitizer";
#endif
  std::u16string name = RegisterFreshClass();
  HWND hWnd = Create(name);
  ASSERT_NE(hWnd, nullptr);
  std::string windowsDir = m_device.Root() + "/run/windows/";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) std::exit(ForkedChild(hWnd, name, windowsDir));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Records of one window arrive in the order they were posted: the child's
  // first, then this marker (so a lost one fails instead of hanging).
  SendRaw(windowsDir + Hex8(HandleToDword(hWnd)), Record(WM_USER + 9, 0, 0));
  MSG msg = NextMessage();
  EXPECT_EQ(msg.hwnd, hWnd);
  EXPECT_EQ(msg.message, WM_USER + 7);
  if (msg.message != WM_USER + 9) {
    EXPECT_EQ(NextMessage().message, WM_USER + 9);
  }
  EXPECT_TRUE(IsWindow(hWnd));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(windowsDir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{Hex8(HandleToDword(hWnd))});
}

// A fork may come while another thread (the acceptor) is inside the window
// table: every child still has the classes and makes a window of its own.
TEST_F(WindowTest, EveryForkedChildCreatesAWindowWhileTheAcceptorIsBusy) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "threads cannot be started after a fork under the thread sanitizer";
#endif
  // The procedure takes no lock of its own, so a child never waits for a
  // thread that did not come along.
  std::u16string name = FreshClassName();
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = name.c_str();
  ASSERT_NE(RegisterClassW(&wc), 0);
  // A thread posts records over its window's socket and takes them, one
  // after the other, so the acceptor goes in and out of the table all along.
  std::atomic<HWND> target{nullptr};
  std::atomic<bool> attempted{false};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    HWND own = CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    target = own;
    attempted = true;
    if (own == nullptr) return;
    std::string path = SocketPath(own);
    std::string record = Record(WM_USER, 0, 0);
    while (!stop.load()) {
      int fd = ConnectRaw(path);
      bool sent = fd >= 0 &&
                  ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
      if (fd >= 0) ::close(fd);
      EXPECT_TRUE(sent);
      if (!sent) break;  // no message to wait for
      NextMessage();
    }
    DestroyWindow(own);
  });
  while (!attempted.load()) std::this_thread::yield();
  if (target.load() == nullptr) poster.join();
  ASSERT_NE(target.load(), nullptr);

  constexpr int kForks = 1000;
  int failedFork = -1;
  int failedStatus = 0;
  std::fflush(nullptr);
  for (int i = 0; i < kForks && failedFork < 0; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);  // a child that hangs dies of SIGALRM
      HWND own = CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      ::_exit(own == nullptr ? 1 : DestroyWindow(own) ? 0 : 2);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failedFork = i;
      failedStatus = status;
    }
  }
  stop = true;
  poster.join();
  EXPECT_EQ(failedFork, -1) << "wait status " << failedStatus << " (exit 1: no window, 2: not destroyed)";
}

// ---- registered messages ----------------------------------------------------

TEST_F(WindowTest, RegisteredMessagesAreStableAndCaseInsensitive) {
  UINT notify = RegisterWindowMessageW(u"OstridDaemon/MsgNotify");
  UINT other = RegisterWindowMessageW(u"Another/Message");
  EXPECT_GE(notify, 0xC000u);
  EXPECT_LE(notify, 0xFFFFu);
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(notify, other);
  EXPECT_EQ(RegisterWindowMessageW(u"ostriddaemon/msgnotify"), notify);
  EXPECT_EQ(RegisterWindowMessageW(u"OSTRIDDAEMON/MSGNOTIFY"), notify);
  // Case folding is ASCII only: other letters stay distinct.
  EXPECT_NE(RegisterWindowMessageW(u"\u00C9t\u00E9"), RegisterWindowMessageW(u"\u00E9t\u00E9"));
  std::u16string longest(255, u'n');
  EXPECT_NE(RegisterWindowMessageW(longest.c_str()), 0u);
}

TEST_F(WindowTest, RegisterWindowMessageRefusesBadNames) {
  std::u16string tooLong(256, u'n');
  for (const char16_t* name :
       {static_cast<const char16_t*>(nullptr), u"", static_cast<const char16_t*>(tooLong.c_str())}) {
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageW(name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(WindowTest, RegisteredMessageTableSurvivesGarbageAndFillsUp) {
  std::string table = m_device.Root() + "/run/window-messages";
  std::filesystem::create_directories(m_device.Root() + "/run");
  {
    std::ofstream out(table);
    out << "garbage line\nC000 6162\nZZZZ 00\n1234 6161\nC001";  // "ab" holds C000; no newline at the end
  }
  EXPECT_EQ(RegisterWindowMessageW(u"AB"), 0xC000u);
  UINT fresh = RegisterWindowMessageW(u"fresh");
  EXPECT_EQ(fresh, 0xC001u);  // the broken "C001" line names no message
  EXPECT_EQ(RegisterWindowMessageW(u"Fresh"), fresh);

  {
    std::ofstream out(table, std::ios::trunc);
    char line[16];
    for (UINT id = 0xC000; id <= 0xFFFF; ++id) {
      std::snprintf(line, sizeof line, "%04X %04x\n", id, id);
      out << line;
    }
  }
  SetLastError(0);
  EXPECT_EQ(RegisterWindowMessageW(u"one too many"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// ---- the socket path limit --------------------------------------------------

TEST_F(WindowTest, DeviceRootLongerThanTheSocketLimitIsRefused) {
  // The socket path is <root>/run/windows/HHHHHHHH: the root plus 21 bytes.
  std::string base = m_device.Root() + "/";
  if (base.size() >= 86) GTEST_SKIP() << "the temporary directory is too long for this test";
  auto rootOfLength = [&](std::size_t length) { return base + std::string(length - base.size(), 'r'); };
  std::u16string name = RegisterFreshClass();

  setenv("OSTRID_DEVICE", rootOfLength(86).c_str(), 1);
  HWND fits = Create(name);
  EXPECT_NE(fits, nullptr) << GetLastError();
  EXPECT_TRUE(IsWindow(fits));
  EXPECT_TRUE(PostMessageW(fits, WM_USER, 1, 0));
  if (fits) {
    DestroyWindow(fits);
    m_windows.clear();
  }

  setenv("OSTRID_DEVICE", rootOfLength(87).c_str(), 1);
  testing::internal::CaptureStderr();
  HWND tooLong = Create(name);
  DWORD error = GetLastError();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tooLong, nullptr);
  EXPECT_EQ(error, ERROR_BUFFER_OVERFLOW);
  EXPECT_NE(err.find("ERROR CreateWindowExW: the device root " + rootOfLength(87)), std::string::npos) << err;
  EXPECT_NE(err.find("(108 bytes, the system's limit is 107)"), std::string::npos) << err;
  EXPECT_FALSE(IsWindow(DwordToHwnd(0x12345678)));
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), nullptr);
  setenv("OSTRID_DEVICE", m_device.Root().c_str(), 1);
}

}  // namespace
