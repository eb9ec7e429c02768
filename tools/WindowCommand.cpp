// `ostrid window`: creates, finds and posts to the device's windows from the
// shell, as another program of the device would.
//
// Handles are printed and read as 0x followed by 8 upper-case hex digits (any
// number form is read: decimal or 0x hex). `create` prints its handle on the
// first line, then one line per message posted to its window:
// "0xMMMM 0xWWWWWWWW 0xLLLLLLLL" (id, wParam, lParam), flushed at once.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tools/Command.h"

namespace {

const char kDescription[] =
    "create  registers the class, creates a window, prints its handle (0xHHHHHHHH), then\n"
    "        prints each message it receives as \"0xMMMM 0xWWWWWWWW 0xLLLLLLLL\" until\n"
    "        WM_DESTROY or WM_QUIT arrives or SIGTERM/SIGINT ends it (exit 0).\n"
    "find    prints the handle of a live window of that class (and title); exit 1 if none.\n"
    "post    posts MSG to the window; exit 1 when it is not there. MSG is a number,\n"
    "        WM_CREATE, WM_DESTROY, WM_QUIT, WM_USER, or the name of a registered\n"
    "        message. Numbers are decimal or 0x hex; LPARAM may be negative.\n";

const tools::Option kClass{"--class", "NAME"};
const tools::Option kTitle{"--title", "T"};

int Run(const std::vector<std::string>& args);

// The command's own words for a command-line problem: "window VERB: ...".
std::string ProblemText(const tools::Verb& verb, const tools::ParseProblem& problem) {
  const std::string prefix = std::string("window ") + verb.name + ": ";
  if (problem.kind == tools::ParseProblem::kMissingValue) return prefix + problem.arg + " needs a value";
  return prefix + "unknown option " + problem.arg;
}

const tools::Command kWindow{
    .name = "window",
    .summary = "create, find and post to windows",
    .verbs = {{.name = "create", .options = {{"--class", "NAME", nullptr, true}, kTitle}},
              {.name = "find", .options = {kClass, kTitle}},
              {.name = "post",
               .options = {kClass, kTitle},
               .synopsis = "(HANDLE | --class NAME [--title T]) MSG [WPARAM [LPARAM]]"}},
    .description = kDescription,
    .run = Run,
    .problemText = ProblemText,
    .verbProblem = "window: missing or unknown subcommand",
};

std::string HandleText(HWND hWnd) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", HandleToDword(hWnd));
  return text;
}

// A 32-bit number, decimal or 0x hex; with allowNegative also -2147483648..-1
// (taken as its two's complement bits).
std::optional<DWORD> ParseNumber(const std::string& text, bool allowNegative) {
  bool negative = !text.empty() && text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || (negative && !allowNegative)) return std::nullopt;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  unsigned long long value = 0;
  for (char c : digits) {
    int digit = (c >= '0' && c <= '9')                 ? c - '0'
                : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative) {
    if (value > 0x80000000ull) return std::nullopt;
    return static_cast<DWORD>(0x100000000ull - value);
  }
  return static_cast<DWORD>(value);
}

struct Options {
  std::optional<std::string> className;
  std::optional<std::string> title;
  std::vector<std::string> positional;
};

// The verb's --class NAME and --title T and its other arguments, read by its
// declaration (ProblemText words a problem).
Options ParseOptions(const tools::Verb& verb, const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kWindow, verb, args, 1);
  Options options{parsed.Value("--class"), parsed.Value("--title"), parsed.operands};
  if (options.className && options.className->empty()) {
    throw tools::UsageError("window", std::string("window ") + verb.name + ": --class needs a name");
  }
  return options;
}

std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }

HWND Find(const Options& options) {
  std::u16string className = options.className ? Wide(*options.className) : std::u16string();
  std::u16string title = options.title ? Wide(*options.title) : std::u16string();
  return FindWindowW(options.className ? className.c_str() : nullptr, options.title ? title.c_str() : nullptr);
}

std::string WindowDescription(const Options& options) {
  std::string text = "no window";
  if (options.className) text += " of class '" + *options.className + "'";
  if (options.title) text += " titled '" + *options.title + "'";
  return text;
}

// ---- create -----------------------------------------------------------------

std::atomic<bool> g_signalled{false};

LRESULT CALLBACK HeldWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

std::atomic<HWND> g_heldWindow{nullptr};

// Turns SIGTERM and SIGINT into a WM_QUIT for the held window, once it exists.
void QuitHeldWindow() {
  g_signalled.store(true);
  HWND hWnd = g_heldWindow.load();
  while (hWnd == nullptr) {
    Sleep(10);
    hWnd = g_heldWindow.load();
  }
  PostMessageW(hWnd, WM_QUIT, 0, 0);
}

int Create(const tools::Verb& verb, const std::vector<std::string>& args) {
  const Options options = ParseOptions(verb, args);
  if (!options.className) throw tools::UsageError("window", "window create: --class NAME is required");
  if (!options.positional.empty())
    throw tools::UsageError("window", "window create: unexpected argument " + options.positional[0]);

  // Before any thread starts, so that every thread has them blocked.
  platform::HandleStopSignals(QuitHeldWindow);

  std::u16string className = Wide(*options.className);
  std::u16string title = options.title ? Wide(*options.title) : std::u16string();
  WNDCLASSW wc{};
  wc.lpfnWndProc = HeldWindowProc;
  wc.lpszClassName = className.c_str();
  if (RegisterClassW(&wc) == 0) {
    throw tools::ToolError("window create: cannot register class '" + *options.className + "' (error " +
                           std::to_string(GetLastError()) + ")");
  }
  HWND hWnd = CreateWindowExW(0, className.c_str(), options.title ? title.c_str() : nullptr, WS_DISABLED, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (hWnd == nullptr) {
    throw tools::ToolError("window create: cannot create the window (error " + std::to_string(GetLastError()) + ")");
  }
  std::printf("%s\n", HandleText(hWnd).c_str());
  std::fflush(stdout);
  g_heldWindow.store(hWnd);

  MSG msg;
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1)
      throw tools::ToolError("window create: GetMessageW failed (error " + std::to_string(GetLastError()) + ")");
    if (msg.hwnd != nullptr && !(got == 0 && g_signalled.load())) {
      std::printf("0x%04X 0x%08X 0x%08X\n", msg.message, msg.wParam, static_cast<DWORD>(msg.lParam));
      std::fflush(stdout);
    }
    if (got == 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyWindow(hWnd);
  return 0;
}

// ---- find -------------------------------------------------------------------

int FindCommand(const tools::Verb& verb, const std::vector<std::string>& args) {
  const Options options = ParseOptions(verb, args);
  if (!options.className && !options.title)
    throw tools::UsageError("window", "window find: --class NAME or --title T is required");
  if (!options.positional.empty())
    throw tools::UsageError("window", "window find: unexpected argument " + options.positional[0]);
  HWND hWnd = Find(options);
  if (hWnd == nullptr) throw tools::ToolError("window find: " + WindowDescription(options));
  std::printf("%s\n", HandleText(hWnd).c_str());
  return 0;
}

// ---- post -------------------------------------------------------------------

std::optional<UINT> ParseMessage(const std::string& text) {
  if (text == "WM_CREATE") return WM_CREATE;
  if (text == "WM_DESTROY") return WM_DESTROY;
  if (text == "WM_QUIT") return WM_QUIT;
  if (text == "WM_USER") return WM_USER;
  if (text.empty() || (text[0] >= '0' && text[0] <= '9') || text[0] == '-') return ParseNumber(text, false);
  UINT id = RegisterWindowMessageW(Wide(text).c_str());
  if (id == 0) return std::nullopt;
  return id;
}

int Post(const tools::Verb& verb, const std::vector<std::string>& args) {
  const Options options = ParseOptions(verb, args);
  std::vector<std::string> rest = options.positional;
  HWND hWnd = nullptr;
  if (options.className || options.title) {
    hWnd = Find(options);
    if (hWnd == nullptr) throw tools::ToolError("window post: " + WindowDescription(options));
  } else {
    if (rest.empty()) throw tools::UsageError("window", "window post: HANDLE or --class NAME is required");
    std::optional<DWORD> handle = ParseNumber(rest[0], false);
    if (!handle || *handle == 0 || *handle == 0xFFFFFFFFu) {
      throw tools::UsageError("window", "window post: invalid window handle '" + rest[0] + "'");
    }
    hWnd = DwordToHwnd(*handle);
    rest.erase(rest.begin());
  }
  if (rest.empty() || rest.size() > 3) throw tools::UsageError("window", "window post: expected MSG [WPARAM [LPARAM]]");
  std::optional<UINT> message = ParseMessage(rest[0]);
  if (!message) throw tools::UsageError("window", "window post: invalid message '" + rest[0] + "'");
  std::optional<DWORD> wParam = rest.size() > 1 ? ParseNumber(rest[1], false) : DWORD{0};
  if (!wParam) throw tools::UsageError("window", "window post: invalid WPARAM '" + rest[1] + "'");
  std::optional<DWORD> lParam = rest.size() > 2 ? ParseNumber(rest[2], true) : DWORD{0};
  if (!lParam) throw tools::UsageError("window", "window post: invalid LPARAM '" + rest[2] + "'");

  if (!PostMessageW(hWnd, *message, *wParam, static_cast<LPARAM>(*lParam))) {
    DWORD error = GetLastError();
    if (error == ERROR_NOT_ENOUGH_QUOTA) {
      throw tools::ToolError("window post: the message queue of window " + HandleText(hWnd) + " is full");
    }
    throw tools::ToolError("window post: no window " + HandleText(hWnd) + " (error " + std::to_string(error) + ")");
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kWindow, args);
  if (args[0] == "create") return Create(verb, args);
  if (args[0] == "find") return FindCommand(verb, args);
  return Post(verb, args);
}

const tools::CommandRegistration kRegistration(kWindow);

}  // namespace
