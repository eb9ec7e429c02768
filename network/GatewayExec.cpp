// The exec gateway (see GatewayExec.h).
#include "network/GatewayExec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "network/Outbox.h"
#include "network/SimNetwork.h"
#include "platform/annotated_mutex.h"
#include "platform/posix_io.h"
#include "platform/ril.h"
#include "platform/tpdu.h"

// Serves as the network's gateway by running a program for each message. Serve registers at the
// socket, reads submit frames and gives each one a thread; the thread turns the message into a
// JSON line, feeds it to RunProgram and sends back what ResultOfRun makes of the program's end.
// RunProgram starts the program in its own process group, exchanges data over two pipes and kills
// the group at the end. The run threads share the socket, the output streams and the count of runs
// under one mutex.
extern char** environ;

namespace simnet {
namespace {

constexpr std::size_t kReadPiece = 4096;
constexpr int kRegisterTimeoutMilliseconds = 15000;

// Never negative, because poll takes a negative timeout as no timeout at all. Rounds down: 0.9 ms
// left gives 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Starts the program with `in` as its standard input and `out` as its
// standard output and error; its pid, or -1 with the problem.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, std::string* pProblem) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must not be empty as args[0] is the program.
  // The list ends with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The copies made by dup2 stay open in the program, while the pipes' own descriptors close on
  // exec.
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Masks and ignored signals are inherited across exec. Without this the program would start with
  // SIGPIPE ignored, as Serve sets it.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group numbered like the child's pid, which lets RunProgram kill the
  // program and its children with kill(-pid).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // Looks the name up in PATH. The error is the return value, not errno.
  const int err = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    *pProblem = "cannot run " + argv[0] + ": " + std::strerror(err);
    return -1;
  }
  return pid;
}

// Feeds `input` and collects the output until the output ends or the
// deadline passes; false at the deadline.
bool Exchange(int toChild, int fromChild, const std::string& input, std::chrono::steady_clock::time_point deadline,
              std::size_t maxOutput, ProgramRun* pRun) {
  // Takes over toChild, so it is closed on every way out.
  platform::UniqueFd writer(toChild);
  std::size_t written = 0;
  // Nothing to write: closing at once gives the program the end of its input.
  if (input.empty()) writer.Reset();
  for (;;) {
    // poll skips an entry whose descriptor is -1, so once the input is closed only the output is
    // waited for. Watching both at once avoids a deadlock where each side waits on a full pipe.
    pollfd fds[2] = {{fromChild, POLLIN, 0}, {writer.Valid() ? writer.Get() : -1, POLLOUT, 0}};
    const int ready = ::poll(fds, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (fds[1].revents != 0) {
      const ssize_t n = ::write(writer.Get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Typically EPIPE. The output is still collected, since a program may well succeed without
      // reading its input.
      if (n < 0 && errno != EAGAIN && errno != EINTR) writer.Reset();  // it does not read its input
      // The program sees the end of its input only when this end is closed.
      if (written == input.size()) writer.Reset();
    }
    if (fds[0].revents != 0) {
      char piece[kReadPiece];
      const ssize_t n = ::read(fromChild, piece, sizeof piece);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return true;
      // With maxOutput 10, 8 bytes held and 5 read, 2 are kept and 3 counted as dropped. Reading
      // goes on past the limit so that the program does not block on a full pipe.
      const std::size_t keep = std::min(static_cast<std::size_t>(n), maxOutput - pRun->output.size());
      pRun->output.append(piece, keep);
      pRun->dropped += static_cast<std::size_t>(n) - keep;
    }
  }
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
                      std::size_t maxOutput) {
  ProgramRun run;
  int in[2], out[2];
  // O_CLOEXEC matters because runs overlap: a pipe end inherited by another program would hold
  // back the end of input or output here.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    run.problem = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.problem = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return run;
  }
  // in[1] is left out because Exchange takes it over; until then it is closed by hand. It is made
  // non-blocking so that a large input cannot stall the loop past the deadline.
  platform::UniqueFd childIn(in[0]), childOut(out[1]), fromChild(out[0]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  const pid_t pid = Spawn(argv, childIn.Get(), childOut.Get(), &run.problem);
  childIn.Reset();
  // The parent's copy of the output end has to go, or reading would not end when the program does.
  childOut.Reset();
  if (pid < 0) {
    ::close(in[1]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool bInTime = Exchange(in[1], fromChild.Get(), input, deadline, maxOutput, &run);
  int status = 0;
  // The output ended; the program may still be running (or have closed it).
  while (bInTime) {
    // Does not block: 0 means still running, and the loop looks again after 5 ms until the same
    // deadline as the exchange.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (MillisecondsLeft(deadline) == 0) bInTime = false;
    if (bInTime) ::poll(nullptr, 0, 5);
  }
  if (!bInTime) {
    ::kill(-pid, SIGKILL);
    // Reaps the killed program, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.end = ProgramRun::End::kTimedOut;
    return run;
  }
  ::kill(-pid, SIGKILL);  // whatever it left behind in its group
  if (WIFEXITED(status)) {
    run.end = ProgramRun::End::kExited;
    run.status = WEXITSTATUS(status);
  } else {
    run.end = ProgramRun::End::kSignalled;
    run.status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return run;
}

// Returns "" for a TPDU that does not decode or a sender that is no number; Serve then runs no
// program.
std::string GatewayMessageJson(const GatewaySubmitFrame& message, std::int64_t unixSeconds) {
  tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(message.tpdu);
  if (!submit) return "";
  // The sender is a member's number (digits after an optional "+"): it needs
  // no escaping.
  if (!ParseNumber(message.from)) return "";
  const std::string record = FormatOutboxLine(*submit, message.tpdu, unixSeconds);
  // Puts the sender in front of the outbox record: substr(1) drops the record's opening brace,
  // which the new text supplies.
  return "{\"from\":\"" + message.from + "\"," + record.substr(1);
}

GatewayResultFrame ResultOfRun(const GatewaySubmitFrame& message, const ProgramRun& run) {
  // The second octet of an SMS-SUBMIT is its message reference, which a successful result carries
  // back.
  const std::uint32_t reference = message.tpdu.size() > 1 ? message.tpdu[1] : 0;
  if (run.end == ProgramRun::End::kExited && run.status == 0) return {message.id, RIL_RESULT_OK, reference};
  // An exit status such as 3 becomes a temporary failure; a timeout, a signal or a program that
  // did not start becomes a network out of order.
  const HRESULT word = run.end == ProgramRun::End::kExited ? RIL_E_NETWKTEMPFAILURE : RIL_E_NETWKOUTOFORDER;
  return {message.id, RIL_RESULT_ERROR, static_cast<std::uint32_t>(word)};
}

ExecGateway::ExecGateway(Options options) : m_options(std::move(options)) {}

namespace {

std::string Describe(const ProgramRun& run) {
  switch (run.end) {
    case ProgramRun::End::kExited: return "exit " + std::to_string(run.status);
    case ProgramRun::End::kNotStarted: return run.problem;
    case ProgramRun::End::kTimedOut: return "killed after the timeout";
    case ProgramRun::End::kSignalled: return "ended by signal " + std::to_string(run.status);
  }
  return "";
}

void PrintOutput(const ProgramRun& run) {
  std::size_t start = 0;
  while (start < run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    // A last line without a newline is printed too. For "a\nb" the ends are 1 and 3, and the start
    // of 4 then stops the loop.
    if (end == std::string::npos) end = run.output.size();
    std::fprintf(stderr, "gateway: %.*s\n", static_cast<int>(end - start), run.output.data() + start);
    start = end + 1;
  }
  if (run.dropped > 0) std::fprintf(stderr, "gateway: (%zu more bytes of output dropped)\n", run.dropped);
}

// A connection to the Unix socket at `path`; invalid with the problem.
platform::UniqueFd Connect(const std::string& path, std::string* pProblem) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero needs a byte as well: with the 108 bytes of Linux, a path of 107
  // characters is the longest.
  if (path.size() >= sizeof address.sun_path) {
    *pProblem = "the path " + path + " is too long for a socket";
    return platform::UniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *pProblem = "no network is running at " + path + " (start it with: ostrid network serve)";
    return platform::UniqueFd();
  }
  return fd;
}

}  // namespace

// Sends the registration and waits up to 15 seconds for one reply. The open socket is returned
// only for status 0; otherwise it is closed on return and the problem is set.
platform::UniqueFd RegisterGateway(const std::string& socketPath, std::string* pProblem) {
  platform::UniqueFd fd = Connect(socketPath, pProblem);
  if (!fd.Valid()) return fd;
  radio::FrameReader::Frame frame;
  ControlReplyFrame reply;
  if (!SendFrame(fd.Get(), EncodeGatewayRegister()) ||
      !ReadOneFrame(fd.Get(), kRegisterTimeoutMilliseconds, "the network", &frame, pProblem)) {
    // Keeps a problem that ReadOneFrame has set; the caller should pass an empty string for this
    // to tell the two apart.
    if (pProblem->empty()) *pProblem = "the network closed the connection";
    return {};
  }
  if (frame.kind != kControlReply || !Decode(frame.payload, &reply)) {
    *pProblem = "the network answered with a frame it should not have sent";
    return {};
  }
  if (reply.status != 0) {
    *pProblem = reply.text;
    return {};
  }
  return fd;
}

// Returns 0 when asked to stop and 1 when registering, polling or the connection fails.
int ExecGateway::Serve(const std::string& socketPath, std::string* pProblem) {
  // A program that does not read its input must not end the gateway.
  ::signal(SIGPIPE, SIG_IGN);
  platform::UniqueFd fd = RegisterGateway(socketPath, pProblem);
  if (!fd.Valid()) return 1;
  std::printf("gateway: registered at %s\n", socketPath.c_str());
  std::fflush(stdout);

  // The runs in flight; the lock also keeps the socket's writes whole.
  struct Runs {
    platform::Mutex mutex;
    platform::CondVar finished;
    std::size_t running OSTRID_GUARDED_BY(mutex) = 0;
  } state;
  struct Run {
    std::thread thread;
    // Shared by the list and the thread, so the flag stays valid while Run entries move within the
    // vector.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Run> runs;
  // Runs on a thread of its own and uses fd and state by reference, so Serve must join every such
  // thread before it returns.
  auto handle = [&](GatewaySubmitFrame message, std::shared_ptr<std::atomic<bool>> done) {
    const std::string json = GatewayMessageJson(message, static_cast<std::int64_t>(std::time(nullptr)));
    ProgramRun run;
    if (json.empty()) {
      // The run keeps its initial state with just a problem, so the network still gets an error
      // result for this message.
      run.problem = "a message that does not decode";
    } else {
      run = RunProgram(m_options.argv, json + "\n", m_options.timeout, m_options.maxOutput);
    }
    const GatewayResultFrame result = ResultOfRun(message, run);
    // Taken only after the program has ended: programs run side by side, while their printed
    // output and result frames do not mix.
    platform::MutexLock lock(&state.mutex);
    PrintOutput(run);
    std::printf("gateway: %s -> %s: %s\n", message.from.c_str(), message.to.c_str(), Describe(run).c_str());
    std::fflush(stdout);
    SendFrame(fd.Get(), Encode(result));
    --state.running;
    *done = true;
    state.finished.NotifyAll();
  };

  // Stays 1 unless the stop descriptor ends the loop.
  int status = 1;
  radio::FrameReader reader;
  for (bool bOpen = true; bOpen;) {
    pollfd fds[2] = {{fd.Get(), POLLIN, 0}, {m_stop->WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      *pProblem = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (fds[1].revents != 0) {
      status = 0;
      break;
    }
    std::uint8_t piece[kReadPiece];
    const ssize_t n = ::recv(fd.Get(), piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *pProblem = "the network closed the gateway's connection";
      break;
    }
    reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    while (std::optional<radio::FrameReader::Frame> next = reader.Next()) {
      GatewaySubmitFrame message;
      if (next->kind != kGatewaySubmit || !Decode(next->payload, &message)) continue;  // not for this gateway
      {
        platform::MutexLock lock(&state.mutex);
        while (state.running >= kMaxRunsAtOnce) state.finished.Wait(&state.mutex);
        // Counted here and not in the thread, so the limit holds even before the new thread gets
        // going.
        ++state.running;
      }
      for (auto it = runs.begin(); it != runs.end();) {
        // Joins threads that have set their flag, so the list does not grow with every message;
        // the wait is short, as little is left for them to do.
        if (*it->done) {
          it->thread.join();
          it = runs.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      runs.push_back(Run{std::thread(handle, std::move(message), done), done});
    }
    if (reader.Failed()) {
      *pProblem = "the network sent a frame past the size limit";
      bOpen = false;
    }
  }
  // Runs in flight finish or time out first, and can still send their results as fd is open.
  // Destroying a thread that was not joined would end the process.
  for (Run& run : runs) run.thread.join();
  return status;
}

}  // namespace simnet
