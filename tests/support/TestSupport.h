// Helpers shared by the tests: a fresh device root per test, capture of the
// debug output, running the `ostrid` tool (or any program) as a child
// process, and reading files the daemon writes.
//
// Contract: every helper reports its own failures through GoogleTest
// (ADD_FAILURE) instead of throwing, so a broken fixture fails the test that
// uses it and the next test still runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include "platform/registry.h"
#include "platform/win_types.h"

namespace testsupport {

// A fresh, empty device root for one test. The constructor creates a new
// temporary directory (short, under $TMPDIR or /tmp, so that socket paths in
// it stay within the system's limit) and points OSTRID_DEVICE at it; the
// destructor restores the previous value of OSTRID_DEVICE (or unsets it) and
// removes the directory with everything in it. Child processes started while
// it lives inherit OSTRID_DEVICE.
class TempDevice {
 public:
  TempDevice();
  ~TempDevice();
  TempDevice(const TempDevice&) = delete;
  TempDevice& operator=(const TempDevice&) = delete;

  // The device root (absolute).
  const std::string& Root() const { return m_root; }

  // The Linux path of a device path: "\A\B.txt" (or "A/B.txt") is
  // Root() + "/fs/A/B.txt".
  std::string FsPath(const std::string& devicePath) const;

 private:
  std::string m_root;
  std::optional<std::string> m_previous;
};

// True when text begins with the debug output's time stamp,
// "YYYY-MM-DDTHH:MM:SS.mmm " (24 characters).
bool StartsWithDebugStamp(const std::u16string& text);
bool StartsWithDebugStamp(const std::string& text);

// The daemon's debug output without the time stamp of each line (a stamp is
// removed wherever it begins a line or follows console text on it).
std::string StripDebugStamps(const std::string& text);

// Collects everything written to the debug output (OutputDebugStringW) while
// it lives: it installs the platform's debug-output hook and removes it on
// destruction. A piece that begins with the log's time stamp is kept
// without it (the stamp's own test looks at the raw hook). Thread-safe: any thread may write while another reads. Each
// OutputDebugStringW call is one entry (a long trace line arrives as several
// pieces of at most 240 units, so search Text() for whole lines).
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Each captured piece as UTF-8, in the order written.
  std::vector<std::string> Lines() const;
  // Each captured piece exactly as the UTF-16 units written.
  std::vector<std::u16string> RawLines() const;
  // All pieces joined, as UTF-8.
  std::string Text() const;
  // True when Text() holds `text`.
  bool Contains(const std::string& text) const;
  // How many times `text` occurs in Text().
  std::size_t Count(const std::string& text) const;
  // Forgets what was captured so far.
  void Clear();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// What a child process did.
struct RunResult {
  int exitStatus = -1;    // the exit status, or -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed (SIGKILL) because it outlived the time-out
  std::string out;        // everything it wrote to standard output
  std::string err;        // everything it wrote to standard error
};

// An environment change for a child: a value to set, or std::nullopt to
// remove the variable.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `program` with `args` (argv[1...]) and the current environment changed
// by `env`, with `input` on its standard input, and waits for it. A child
// still running after `timeoutSeconds` is killed and reported as timedOut.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env = {},
                     int timeoutSeconds = 60, const std::string& input = "");

// The current environment as NAME=VALUE entries, changed by `overrides`.
std::vector<std::string> EnvironmentWith(const EnvOverrides& overrides);

// Pointers to the characters of each of `strings` and a final null pointer,
// as exec and posix_spawn take them; valid while `strings` stays unchanged.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// Initialises `attr` (the caller destroys it) so that a child starts with
// default signal handling and an empty signal mask, whatever the test
// process has changed.
void InitDefaultSignalsAttr(posix_spawnattr_t* attr);

// `program` with `args` (argv[1...]) running in the background in the
// current environment, its standard output going to the file `outputPath`
// (created or emptied) or, when that is empty, discarded like its standard
// error. Killed (SIGKILL) when it still runs as this is destroyed. Failing to
// start it is a test failure.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& outputPath = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Its exit status once it has ended (-1 when it did not exit normally).
  // Still running after 30 s is a test failure: it is killed then.
  int Wait();
  // Kills it and waits for its end.
  void Kill();

 private:
  pid_t m_pid = -1;
};

// Asks `done` every 10 ms for up to 20 s; true as soon as it answers true.
bool Eventually(const std::function<bool()>& done);

// A small file system of the test's own: a tmpfs of `kilobytes` (mode 0700)
// mounted on the directory `path` in a mount namespace of this process, made
// with a user namespace of its own where the caller may not make one
// otherwise (that needs a process of one thread; under CTest each test runs
// in a process of its own). Unmounted on destruction. Mounted() is false when
// the system allows neither the namespace nor the mount: the test should
// skip then.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& path, int kilobytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return m_bMounted; }
  // Writes the file "filler" on it until no byte more fits.
  void Fill();

 private:
  std::string m_path;
  bool m_bMounted = false;
};

// A directory outside every device root, holding the file "target"
// ("outside"), removed with everything in it at the end: what the links of
// a test point at.
class OutsideDir {
 public:
  OutsideDir();
  ~OutsideDir();
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;

  const std::string& Path() const { return m_path; }
  std::string Target() const { return m_path + "/target"; }

  // Every entry below it with the content of each file: what must not change.
  std::set<std::string> Snapshot() const;

 private:
  std::string m_path;
};

// True while some live process holds a named event of this name.
bool NamedEventIsLive(const std::u16string& name);

// The stack size of the calling thread in bytes; 0 when it cannot be read.
std::size_t CurrentThreadStackBytes();

#ifdef OSTRID_TOOL_PATH
// The `ostrid` tool built with the tests.
inline std::string ToolPath() { return OSTRID_TOOL_PATH; }

// Runs `ostrid args...` as RunProgram does.
inline RunResult RunTool(const std::vector<std::string>& args, const EnvOverrides& env = {}, int timeoutSeconds = 60,
                         const std::string& input = "") {
  return RunProgram(OSTRID_TOOL_PATH, args, env, timeoutSeconds, input);
}
#endif

// The whole content of a file; empty (with a test failure) when it cannot be
// read.
std::string ReadFileBytes(const std::string& path);

// The lines of a text (a log) that hold `text`, each with its line end.
std::string LinesHolding(const std::string& log, const std::string& text);

// Decodes a UTF-16LE file with its byte-order mark FF FE. A missing mark or an
// odd number of bytes is a test failure; the text after the mark is returned
// as far as it decodes.
std::u16string Utf16LeFileText(const std::string& path);

// Writes a registry value with exactly cbData bytes of pData, creating the
// key (a path below hRoot) when missing. A failure is a test failure.
void WriteRegistryValue(HKEY hRoot, const std::u16string& strPath, const std::u16string& strName, DWORD dwType,
                        const void* pData, DWORD cbData);
// A REG_DWORD of 4 bytes, and a REG_SZ with its terminator counted, under
// HKEY_CURRENT_USER\Software\Ostrid.
void WriteSettingDword(const std::u16string& strName, DWORD dwValue);
void WriteSettingString(const std::u16string& strName, const std::u16string& strValue);
// A REG_SZ push registration (terminator counted) named after the port under
// HKEY_CURRENT_USER\Software\Ostrid\PushRegistry\sms.
void WritePushEntry(const std::u16string& strPort, const std::u16string& strValue);

// UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD) and back.
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);

// The UTF-16LE bytes of text, each unit low byte first; with a zero unit at
// the end when bTerminator (as a REG_SZ is stored).
std::string Utf16LeBytes(const std::u16string& text, bool bTerminator = false);

}  // namespace testsupport
