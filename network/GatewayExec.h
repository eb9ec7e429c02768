// The gateway `ostrid network gateway exec -- PROGRAM ARGS...`: registers
// at a network's socket (network/Gateway.h has the network's side) and runs
// PROGRAM once for each message the network hands it, the way the event
// handler of an SMS daemon is run.
//
// Contract:
// - PROGRAM is started with its arguments as given (searched on PATH like
//   execvp), never through a shell, in a process group of its own, with the
//   signals at their defaults and one JSON object and a newline on its
//   standard input: the outbox record of the message (network/Outbox.h, its
//   "time" the moment it was handed over) with "from", the sender's number,
//   as its first member:
//     {"from":"+15555550101","time":"2024-05-01T12:00:00Z","mr":3,
//      "to":"+447700900123",...,"pdu":"0103..."}
// - It has ExecGateway::Options::timeout to finish; then its process group
//   is killed. What it writes to standard output and standard error is kept
//   up to maxOutput bytes (the rest is read and dropped) and printed after
//   it ended, on standard error, each line after "gateway: ".
// - Its end is the sender's result: exit status 0 is RIL_RESULT_OK with the
//   message's reference; any other exit status RIL_RESULT_ERROR with
//   RIL_E_NETWKTEMPFAILURE (0x81000448, "try again later"); a program that
//   could not be started, ran past the timeout or died from a signal gives
//   RIL_RESULT_ERROR with RIL_E_NETWKOUTOFORDER (0x81000447).
// - At most kMaxRunsAtOnce programs run at once; further messages wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/RadioLink.h"
#include "platform/posix_io.h"

namespace simnet {

inline constexpr std::size_t kMaxRunsAtOnce = 4;

// How one run of the program ended.
struct ProgramRun {
  enum class End { kExited, kNotStarted, kTimedOut, kSignalled };
  End end = End::kNotStarted;
  int status = 0;           // kExited: the exit status; kSignalled: the signal
  std::string output;       // standard output and error, at most maxOutput bytes
  std::size_t dropped = 0;  // bytes of output past maxOutput
  std::string problem;      // kNotStarted: why
};

// Runs `argv` (argv[0] searched on PATH) with `input` on its standard input.
// REQUIRES: argv is not empty.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
                      std::size_t maxOutput);

// The JSON object (without a newline) the program gets for `message`
// handed over at `unixSeconds`; empty when its TPDU does not decode as an
// SMS-SUBMIT.
std::string GatewayMessageJson(const GatewaySubmitFrame& message, std::int64_t unixSeconds);

// Connects to the network's socket `socketPath` and registers as its
// gateway: the connection, or an invalid one with one line in *pProblem (no
// network, another gateway registered, no answer).
platform::UniqueFd RegisterGateway(const std::string& socketPath, std::string* pProblem);

// The sender's result for a run of the program on `message`.
GatewayResultFrame ResultOfRun(const GatewaySubmitFrame& message, const ProgramRun& run);

class ExecGateway {
 public:
  struct Options {
    std::vector<std::string> argv;  // PROGRAM ARGS...
    std::chrono::milliseconds timeout{30000};
    std::size_t maxOutput = 4096;
  };

  explicit ExecGateway(Options options);
  ExecGateway(const ExecGateway&) = delete;
  ExecGateway& operator=(const ExecGateway&) = delete;

  // Registers at the network's socket `socketPath` and serves until the
  // network closes the connection or the stop switch is pulled; waits for
  // the programs still running. Prints "gateway: registered at PATH" once
  // registered and a line for each message. 0 when it ended by the switch,
  // else 1 with one line in *pProblem (no network, another gateway, the
  // network went away).
  int Serve(const std::string& socketPath, std::string* pProblem);

  std::shared_ptr<StopSwitch> StopHandle() const { return m_stop; }

 private:
  const Options m_options;
  std::shared_ptr<StopSwitch> m_stop = std::make_shared<StopSwitch>();
};

}  // namespace simnet
