// Starting programs (see process.h).
//
// The caller forks the program's process itself and stays its parent: a
// detached reaper thread waits for that one pid, so the process never lingers
// as a zombie whoever would otherwise adopt it (a host's init or sub-reaper
// that does not reap, a container's first process), and no other code's
// children are touched. A close-on-exec pipe carries the outcome back: the
// program's process writes the errno of a failed exec. The caller reads to
// the end of the pipe, which comes when the exec has succeeded or failed, so
// every failure is reported by the call itself; a process whose exec failed
// is reaped before the call returns.
//
// Between fork and exec a child of a threaded process may use only
// async-signal-safe calls: the argument vector, the environment and the
// descriptor limit are prepared before the fork. All signals are blocked
// across the fork so that no handler of the caller runs in the child; the
// program's process resets every disposition to the default and only then
// empties its mask, just before exec. The reaper thread is made with them
// blocked as well, so it never takes a signal meant for the caller's own
// threads.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"

extern char** environ;

namespace {

// One record on the pipe from the children to the caller.
struct StartReport {
  enum Kind : std::int32_t { kExecFailed = 3 };
  std::int32_t kind;
  std::int32_t value;  // the errno
};

// Everything the program's process needs, made before the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int reportFd;  // write end of the pipe
  int openMax;   // the descriptor limit, for a host without close_range and /proc
};

void WriteReport(int fd, StartReport::Kind kind, std::int32_t value) {
  StartReport report{kind, value};
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Closes the descriptors from `low` to `high` through /proc/self/fd, for a
// kernel without close_range. Async-signal-safe: getdents64 into a buffer on
// the stack. False when /proc is not available.
bool CloseListedDescriptors(int low, int high) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[2048];
  for (;;) {
    long size = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (size <= 0) break;
    for (long offset = 0; offset < size;) {
      // struct linux_dirent64: 8-byte inode, 8-byte offset, 2-byte length, 1-byte type, the name.
      unsigned short length;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      const char* name = buffer + offset + 19;
      int fd = 0;
      bool isNumber = *name != '\0';
      for (const char* c = name; *c != '\0' && isNumber; ++c) {
        isNumber = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (isNumber && fd != dir && fd >= low && fd <= high) ::close(fd);
      offset += length;
    }
  }
  ::close(dir);
  return true;
}

// Closes the descriptors from `low` to `high`; the last resort, without
// close_range and /proc, tries each number below `openMax`. Async-signal-safe.
void CloseDescriptors(int low, int high, int openMax) {
  if (low > high) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0u) == 0) return;
#endif
  if (CloseListedDescriptors(low, high)) return;
  for (int fd = low; fd <= high && fd < openMax; ++fd) ::close(fd);
}

// Closes every descriptor from 3 up but `keep`. Async-signal-safe.
void CloseInheritedDescriptors(int keep, int openMax) {
  constexpr int kHighest = 0x7FFFFFFF;
  if (keep < 3) {
    CloseDescriptors(3, kHighest, openMax);
  } else {
    CloseDescriptors(3, keep - 1, openMax);
    CloseDescriptors(keep + 1, kHighest, openMax);
  }
}

// The program's process: clean signals and descriptors, then exec.
[[noreturn]] void RunProgram(const ChildPlan& plan) {
  struct sigaction defaultAction;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaultAction, nullptr);  // fails for reserved ones
  }
  CloseInheritedDescriptors(plan.reportFd, plan.openMax);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  WriteReport(plan.reportFd, StartReport::kExecFailed, errno);
  ::_exit(127);
}

// Waits for one child, ending when it has been reaped (or when another waiter
// took it, or SIGCHLD is ignored: ECHILD).
void ReapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void* ReaperThread(void* arg) {
  ReapChild(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(arg)));
  return nullptr;
}

// Starts the detached thread that reaps `pid` once it ends. False when no
// thread can be made.
bool StartReaper(pid_t pid) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, 64 * 1024);  // it only waits
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attributes, ReaperThread,
                            reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
  ::pthread_attr_destroy(&attributes);
  return rc == 0;
}

DWORD ExecError(int err) {
  switch (err) {
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOENT: return ERROR_FILE_NOT_FOUND;  // removed since the check, or its interpreter is missing
    default: return platform::Win32ErrorFromErrno(err);
  }
}

// Checks that `application` names an executable regular file and gives its
// host path. The missing-file errors are those of the file calls.
bool FindProgram(LPCWSTR application, std::string* hostPath) {
  DWORD attributes = GetFileAttributesW(application);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes == FILE_ATTRIBUTE_DIRECTORY) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!platform::DevicePathToHost(application, hostPath)) return false;
  struct stat st;
  if (::stat(hostPath->c_str(), &st) != 0) {
    SetLastError(ExecError(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(hostPath->c_str(), X_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, void* lpProcessAttributes,
                    void* lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, void* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation) {
  if (!lpApplicationName || lpProcessAttributes || lpThreadAttributes || bInheritHandles || dwCreationFlags ||
      lpEnvironment || lpCurrentDirectory || lpStartupInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string hostPath;
  if (!FindProgram(lpApplicationName, &hostPath)) return FALSE;

  std::vector<std::string> arguments{hostPath};
  if (lpCommandLine) {
    for (const auto& argument : platform::SplitCommandLine(lpCommandLine)) {
      arguments.push_back(platform::Utf16ToUtf8(argument));
    }
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  long openMax = ::sysconf(_SC_OPEN_MAX);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  ChildPlan plan{hostPath.c_str(), argv.data(), environ, pipeFds[1],
                 openMax > 0 && openMax <= 0x7FFFFFFF ? static_cast<int>(openMax) : 0x10000};

  sigset_t all;
  sigset_t callerMask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    RunProgram(plan);
  }
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    platform::SetLastErrorFromErrno(forkError);
    return FALSE;
  }

  // The record is written whole (far below PIPE_BUF), but read what comes.
  StartReport report{};
  std::size_t have = 0;
  char* bytes = reinterpret_cast<char*>(&report);
  for (;;) {
    ssize_t got = ::read(pipeFds[0], bytes + have, sizeof report - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (have == sizeof report) break;
  }
  ::close(pipeFds[0]);

  DWORD error = ERROR_SUCCESS;
  if (have == sizeof report && report.kind == StartReport::kExecFailed) {
    error = ExecError(report.value);
  } else if (have != 0) {
    error = ERROR_GEN_FAILURE;  // a torn record: the process ended without a word
  } else {
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    bool reaped = StartReaper(pid);
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    if (!reaped) {
      // Without its reaper the program would be left a zombie: it does not run.
      ::kill(pid, SIGKILL);
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (error != ERROR_SUCCESS) {
    ReapChild(pid);
    SetLastError(error);
    return FALSE;
  }
  if (lpProcessInformation) {
    lpProcessInformation->hProcess = nullptr;
    lpProcessInformation->hThread = nullptr;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace platform {

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
  std::vector<std::u16string> arguments;
  std::u16string current;
  bool inArgument = false;  // an argument has begun, possibly empty ("")
  bool quoted = false;
  std::size_t i = 0;
  while (i < commandLine.size()) {
    char16_t c = commandLine[i];
    if (c == u'\\') {
      std::size_t run = commandLine.find_first_not_of(u'\\', i);
      if (run == std::u16string_view::npos) run = commandLine.size();
      std::size_t count = run - i;
      inArgument = true;
      if (run < commandLine.size() && commandLine[run] == u'"') {
        current.append(count / 2, u'\\');
        if (count % 2 == 1) {
          current.push_back(u'"');
        } else {
          quoted = !quoted;
        }
        i = run + 1;
      } else {
        current.append(count, u'\\');
        i = run;
      }
    } else if (c == u'"') {
      quoted = !quoted;
      inArgument = true;
      ++i;
    } else if ((c == u' ' || c == u'\t') && !quoted) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
      ++i;
    } else {
      current.push_back(c);
      inArgument = true;
      ++i;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

std::u16string QuoteArgument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string quoted = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay literal.
    quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, u'\\');  // they stand before the closing quote
  quoted.push_back(u'"');
  return quoted;
}

}  // namespace platform
