// The radio socket of one device (run/radio.sock): the server that listens
// there for the simulated network, each connection it accepts, and the
// client side of the control commands (`ostrid radio deliver`, `fault`).
// The frames are platform/radio_protocol.h's and network/ControlProtocol.h's;
// what they mean is the radio service's business (network/RadioService.h),
// so the same socket serves the simulated network or any other radio.
//
// Contract:
// - One server a device: the server holds an exclusive lock on
//   run/radio.sock.lock for its life, so a second one is refused while the
//   first lives, and the socket a dead one left behind is removed.
// - A connection's first frame says who speaks: kRegister (a RIL handle,
//   which then sends kSubmit, kDelivered and kMemoryAvailable until it
//   closes) or one control
//   frame (answered by one kControlReply, then closed). Anything else — an
//   unknown kind, a frame past kMaxPayload, a payload that does not decode,
//   a kind out of place — closes that connection only.
// - A connection that has not sent a whole first frame within
//   kFirstFrameTimeout is closed, so idle connections cannot hold the
//   server's kMaxConnections slots.
// - Each connection has a reader and a writer thread. Frames for it are
//   queued (at most kMaxQueuedBytes; a connection that lets more pile up
//   through Send is closed, while TrySend refuses what does not fit and
//   keeps the connection), so the network never waits for a slow peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/FrameWriter.h"
#include "network/RadioService.h"
#include "platform/coding.h"
#include "platform/posix_io.h"
#include "platform/radio_protocol.h"

namespace simnet {

// The most a connection may have waiting to be written.
inline constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// The most connections a server keeps open at once; more are closed at once.
inline constexpr std::size_t kMaxConnections = 128;
// How long a new connection has to send its first frame.
inline constexpr int kFirstFrameTimeoutMilliseconds = 5000;

// One accepted connection. Owned by the server; shared with the service as
// the sink of the handle it registered.
class RadioLink : public FrameSink, public std::enable_shared_from_this<RadioLink> {
 public:
  // Takes over the connected socket `fd`. `control` may be null: control
  // frames then close the connection like any frame out of place. Both must
  // outlive the link's threads.
  RadioLink(int fd, RadioService* service, RadioControl* control);

  // Called with one line when the link closes for a frame it refuses (past
  // the size limit, out of place, undecodable). Set before Start.
  void OnProblem(std::function<void(const std::string&)> report) { m_onProblem = std::move(report); }
  RadioLink(const RadioLink&) = delete;
  RadioLink& operator=(const RadioLink&) = delete;

  // Starts the reader and the writer.
  void Start();
  // Queues a frame (see the contract).
  void Send(coding::Bytes frame) override;
  // Queues every frame when all fit below kMaxQueuedBytes, else none (the
  // connection stays open). True also on a closed connection, which drops
  // what it is given.
  bool TrySend(std::vector<coding::Bytes> frames) override;
  // Shuts the connection down: both threads end soon.
  void Close();
  // True once both threads have ended.
  bool Ended() const { return m_readerEnded && m_frames.Ended(); }
  // Waits for both threads. REQUIRES: Start was called.
  void Join();

 private:
  void ReadLoop();
  // Waits until the socket is readable; false (the connection refused) when
  // the first frame's deadline passes first.
  bool AwaitInput(bool bFirstFrame, std::chrono::steady_clock::time_point deadline);
  // Handles one frame; false when the connection is to end.
  bool Dispatch(const radio::FrameReader::Frame& frame);
  // The writer closes the connection once the queue is written.
  void FinishAfterWrites();

  const platform::UniqueFd m_fd;
  RadioService* const m_service;
  RadioControl* const m_control;
  // Refuses a frame: reports it and closes the connection.
  void Refuse(const std::string& why);

  std::function<void(const std::string&)> m_onProblem;
  // Touched by the reader thread only.
  std::optional<HandleId> m_handle;

  // The writer thread and its queue; a frame that does not fit through
  // Send closes the connection.
  FrameWriter m_frames;

  std::thread m_reader;
  std::atomic<bool> m_readerEnded{false};
};

// A request to stop that any thread may make at any time, also after what
// it stops has ended (a late signal): it lives as long as anyone holds it.
class StopSwitch {
 public:
  StopSwitch();
  StopSwitch(const StopSwitch&) = delete;
  StopSwitch& operator=(const StopSwitch&) = delete;

  // False when its pipe could not be made.
  bool Ready() const { return m_read.Valid(); }
  // Makes WaitFd readable, for good.
  void Pull();
  // Readable once pulled.
  int WaitFd() const { return m_read.Get(); }

 private:
  platform::UniqueFd m_read;
  platform::UniqueFd m_write;
};

// The listening socket of a device's radio.
class RadioServer {
 public:
  RadioServer() = default;
  RadioServer(const RadioServer&) = delete;
  RadioServer& operator=(const RadioServer&) = delete;

  // Takes the device's radio lock and listens at `socketPath`. False with
  // one line in *pProblem; *pbAlreadyServing tells that another server holds
  // the lock.
  bool Open(const std::string& socketPath, std::string* pProblem, bool* pbAlreadyServing);

  // Open for a socket `name` in the folder `dir` (a descriptor of a folder
  // opened beneath a device root without following a link, which the server
  // keeps): the lock and the socket are made and removed there, never
  // through a link. `shownPath` names the socket in problems.
  bool OpenIn(platform::UniqueFd dir, const std::string& name, const std::string& shownPath, std::string* pProblem,
              bool* pbAlreadyServing);

  // Accepts connections for `service` (and `control`, which may be null)
  // until the stop switch is pulled; then removes the socket, calls
  // `stopping` (which must end whatever a connection's call waits for, such
  // as a control delivery), closes every connection and waits for their
  // threads. REQUIRES: Open succeeded.
  void Serve(RadioService* service, RadioControl* control, const std::function<void()>& stopping);

  // Every connection reports the frames it refuses to `report` (see
  // RadioLink::OnProblem). Set before Serve.
  void OnProblem(std::function<void(const std::string&)> report) { m_onProblem = std::move(report); }

  // The listening socket, for a caller that accepts on its own instead of
  // calling Serve (the network's control socket). REQUIRES: Open succeeded.
  int ListenFd() const { return m_listen.Get(); }

  // Pulling it makes Serve return; any thread may, also before Serve runs
  // and after the server has gone.
  std::shared_ptr<StopSwitch> StopHandle() const { return m_stop; }

 private:
  std::string m_socketPath;
  platform::UniqueFd m_dir;  // OpenIn's folder, where m_socketPath is the name
  platform::UniqueFd m_lock;
  platform::UniqueFd m_listen;
  std::shared_ptr<StopSwitch> m_stop = std::make_shared<StopSwitch>();
  std::function<void(const std::string&)> m_onProblem;
};

// How a control command went.
enum class ControlStatus {
  kAnswered,    // *pReply holds the network's answer
  kNotRunning,  // nothing listens at the socket
  kFailed,      // the connection failed or the answer did not come in time: *pProblem says
};

// Connects to `socketPath`, sends the control frame `request` and waits at
// most `timeoutMilliseconds` for the kControlReply.
ControlStatus CallRadio(const std::string& socketPath, const coding::Bytes& request, int timeoutMilliseconds,
                        ControlReplyFrame* pReply, std::string* pProblem);

// Asks the radio at `socketPath` what it holds for the device (kControlQuery,
// answered by kControlState into *pState).
ControlStatus QueryRadio(const std::string& socketPath, int timeoutMilliseconds, ControlStateFrame* pState,
                         std::string* pProblem);

// CallRadio for any one-frame exchange: the first frame the peer answers
// with, whatever its kind, in *pReply.
ControlStatus CallSocket(const std::string& socketPath, const coding::Bytes& request, int timeoutMilliseconds,
                         radio::FrameReader::Frame* pReply, std::string* pProblem);

// Reads one frame from the connected socket `fd` within
// `timeoutMilliseconds`. False with the problem (timed out, closed, past the
// size limit); `peer` names the other side in it ("the radio").
bool ReadOneFrame(int fd, int timeoutMilliseconds, const std::string& peer, radio::FrameReader::Frame* pFrame,
                  std::string* pProblem);

// Sends a whole frame on the connected socket `fd`; false when it failed.
bool SendFrame(int fd, const coding::Bytes& frame);

// True when a network accepts connections at `socketPath` (it connects and
// closes at once, which the network takes as a link that ended).
bool RadioIsServing(const std::string& socketPath);

}  // namespace simnet
