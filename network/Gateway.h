// The network's gateway as the network sees it: the one connection at
// NETDIR/network.sock that registered with kGatewayRegister
// (network/ControlProtocol.h). Each SMS-SUBMIT for a number no member has is
// sent to it as a kGatewaySubmit, and its kGatewayResult becomes the
// sender's result; the kNetworkSend frames it sends are injected into the
// network one after another and each answered by a kControlReply.
//
// Contract:
// - Forward never blocks: frames for the gateway are queued (at most
//   kMaxQueuedBytes; a gateway that lets more pile up is closed).
// - Every message handed over gets exactly one result: the gateway's
//   answer; RIL_RESULT_ERROR with RIL_E_NETWKOUTOFORDER when it gave none
//   within the answer timeout or its connection ended first; with
//   RIL_E_NETWKTEMPFAILURE when kMaxGatewayPending answers are awaited
//   already. An answer for no awaited id is ignored.
// - A frame the link refuses (unknown kind, undecodable, past the size
//   limit) closes the gateway's connection, with one line to the problem
//   report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "network/ControlProtocol.h"
#include "network/FrameWriter.h"
#include "network/SimNetwork.h"
#include "platform/annotated_mutex.h"
#include "platform/posix_io.h"
#include "platform/thread_annotations.h"

namespace simnet {

// The most messages awaiting the gateway's answer at once.
inline constexpr std::size_t kMaxGatewayPending = 4096;
// How long the network waits for the gateway's answer to one message.
inline constexpr std::chrono::milliseconds kGatewayAnswerTimeout{90000};

class GatewayLink : public GatewayPort {
 public:
  using Inject = std::function<ControlReplyFrame(const NetworkSendFrame&)>;
  using Report = std::function<void(const std::string&)>;

  // Takes over the connected socket `fd`. `inject` handles the gateway's
  // sends (on the link's own thread, one at a time); `report` gets one line
  // when the link closes for a frame it refuses; `ended` is called once when
  // the connection is over (from the link's thread, before Ended turns
  // true).
  GatewayLink(int fd, Inject inject, Report report, std::function<void()> ended,
              std::chrono::milliseconds answerTimeout = kGatewayAnswerTimeout);
  ~GatewayLink() override;
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  // Queues `first` (the answer to the registration) and starts the threads.
  void Start(coding::Bytes first);
  void Forward(GatewaySubmitFrame message, Done done) override OSTRID_EXCLUDES(m_mutex);
  // Shuts the connection down; the threads end soon.
  void Close() OSTRID_EXCLUDES(m_mutex);
  bool Ended() const { return m_bEnded; }
  // Waits for the threads. REQUIRES: Start was called.
  void Join();

 private:
  struct Awaited {
    Done done;
    std::chrono::steady_clock::time_point deadline;
  };

  void ReadLoop();
  void InjectLoop() OSTRID_EXCLUDES(m_mutex);
  // Handles one frame from the gateway; false when the link is to close.
  bool Dispatch(const radio::FrameReader::Frame& frame) OSTRID_EXCLUDES(m_mutex);
  void Queue(coding::Bytes frame) OSTRID_EXCLUDES(m_mutex);
  // Answers what waited too long (or everything, once the link is closed).
  void Expire(bool bAll) OSTRID_EXCLUDES(m_mutex);

  const platform::UniqueFd m_fd;
  const Inject m_inject;
  const Report m_report;
  const std::function<void()> m_ended;
  const std::chrono::milliseconds m_answerTimeout;

  platform::Mutex m_mutex;
  platform::CondVar m_wake;  // something to inject, or closed
  std::deque<NetworkSendFrame> m_sends OSTRID_GUARDED_BY(m_mutex);
  std::map<std::uint32_t, Awaited> m_awaited OSTRID_GUARDED_BY(m_mutex);
  std::uint32_t m_nextId OSTRID_GUARDED_BY(m_mutex) = 1;
  bool m_bClosed OSTRID_GUARDED_BY(m_mutex) = false;

  // The writer thread and its queue: a frame that does not fit reports the
  // problem and closes the link; a failed write closes it too.
  FrameWriter m_frames;
  std::thread m_reader;
  std::thread m_injector;
  std::atomic<bool> m_bEnded{false};
};

}  // namespace simnet
