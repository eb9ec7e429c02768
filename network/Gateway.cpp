// The gateway's connection (see Gateway.h).
#include "network/Gateway.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "network/RadioLink.h"
#include "platform/ril.h"

namespace simnet {
namespace {

// Runs one gateway connection with three threads: a reader that dispatches incoming frames and
// expires late answers, an injector that works through the gateway's sends, and the writer inside
// m_frames. Forward records a callback under a fresh id, and the frame with that id coming back, a
// deadline or the end of the connection takes it out again and calls it. The mutex guards both
// queues of work and the closed flag, and is released before callbacks run.
constexpr std::size_t kReadPiece = 4096;
// How often the reader looks for answers that waited too long.
constexpr int kTickMilliseconds = 200;
// The most of the gateway's sends waiting to be injected; more are refused.
constexpr std::size_t kMaxQueuedSends = 64;

}  // namespace

// m_fd is declared before m_frames, so the descriptor is open when the writer gets it and is
// closed after the writer is gone. Both writer callbacks lead to Close, so the link does not
// outlive its writer.
GatewayLink::GatewayLink(int fd, Inject inject, Report report, std::function<void()> ended,
                         std::chrono::milliseconds answerTimeout)
    : m_fd(fd),
      m_inject(std::move(inject)),
      m_report(std::move(report)),
      m_ended(std::move(ended)),
      m_answerTimeout(answerTimeout),
      m_frames(
          m_fd.Get(), kMaxQueuedBytes,
          [this] {
            if (m_report) m_report("the gateway does not read what it is sent");
            Close();
          },
          [this] { Close(); }) {}

GatewayLink::~GatewayLink() {
  Close();
  Join();
}

void GatewayLink::Start(coding::Bytes first) {
  // Queued before the reader starts, so the registration's answer goes out ahead of any reply to a
  // send.
  Queue(std::move(first));
  m_frames.Start();
  m_injector = std::thread([this] { InjectLoop(); });
  m_reader = std::thread([this] { ReadLoop(); });
}

void GatewayLink::Join() {
  if (m_reader.joinable()) m_reader.join();
  m_frames.Join();
  if (m_injector.joinable()) m_injector.join();
}

void GatewayLink::Close() {
  {
    platform::MutexLock lock(&m_mutex);
    m_bClosed = true;
    m_wake.NotifyAll();
  }
  // Shuts the socket down, which wakes the reader from poll; the notify above wakes the injector.
  m_frames.Close();
}

void GatewayLink::Queue(coding::Bytes frame) {
  {
    platform::MutexLock lock(&m_mutex);
    if (m_bClosed) return;
  }
  // Called without the mutex: a full queue makes Send call Close, which locks it.
  m_frames.Send(std::move(frame));
}

void GatewayLink::Forward(GatewaySubmitFrame message, Done done) {
  std::uint32_t failure = 0;
  {
    platform::MutexLock lock(&m_mutex);
    if (m_bClosed) {
      failure = static_cast<std::uint32_t>(RIL_E_NETWKOUTOFORDER);
    } else if (m_awaited.size() >= kMaxGatewayPending) {
      failure = static_cast<std::uint32_t>(RIL_E_NETWKTEMPFAILURE);
    } else {
      message.id = m_nextId++;
      // Skips id 0 on wrapping: after 4294967295 comes 1.
      if (m_nextId == 0) m_nextId = 1;
      // Recorded before the frame is queued, so even an immediate answer finds its entry.
      m_awaited[message.id] = Awaited{done, std::chrono::steady_clock::now() + m_answerTimeout};
    }
  }
  if (failure != 0) {
    done(RIL_RESULT_ERROR, failure);
    return;
  }
  // If the link closes just before this, the frame is dropped and the reader's last Expire answers
  // the sender.
  Queue(Encode(message));
}

void GatewayLink::Expire(bool bAll) {
  std::vector<Done> late;
  {
    platform::MutexLock lock(&m_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_awaited.begin(); it != m_awaited.end();) {
      if (bAll || it->second.deadline <= now) {
        // Moved out under the lock and called after it, so a callback may call Forward again.
        late.push_back(std::move(it->second.done));
        it = m_awaited.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Done& done : late) done(RIL_RESULT_ERROR, static_cast<std::uint32_t>(RIL_E_NETWKOUTOFORDER));
}

void GatewayLink::InjectLoop() {
  platform::MutexLock lock(&m_mutex);
  while (!m_bClosed) {
    if (m_sends.empty()) {
      m_wake.Wait(&m_mutex);
      continue;
    }
    NetworkSendFrame send = std::move(m_sends.front());
    m_sends.pop_front();
    // Injecting runs unlocked, so the reader can go on queueing sends and answers meanwhile.
    lock.Unlock();
    const ControlReplyFrame reply = m_inject(send);
    Queue(Encode(reply));
    lock.Lock();
  }
}

bool GatewayLink::Dispatch(const radio::FrameReader::Frame& frame) {
  if (GatewayResultFrame result; frame.kind == kGatewayResult && Decode(frame.payload, &result)) {
    Done done;
    {
      platform::MutexLock lock(&m_mutex);
      auto awaited = m_awaited.find(result.id);
      if (awaited == m_awaited.end()) return true;  // late, or never asked
      done = std::move(awaited->second.done);
      // Erased before the callback runs, so a second answer with this id finds nothing.
      m_awaited.erase(awaited);
    }
    done(result.code, result.word);
    return true;
  }
  if (NetworkSendFrame send; frame.kind == kNetworkSend && Decode(frame.payload, &send)) {
    bool bFull = false;
    {
      platform::MutexLock lock(&m_mutex);
      // With 64 waiting, the next send is refused with status 1 but the link stays open. The one
      // being injected is already off the queue.
      bFull = m_sends.size() >= kMaxQueuedSends;
      if (!bFull) {
        m_sends.push_back(std::move(send));
        m_wake.NotifyAll();
      }
    }
    if (bFull) Queue(Encode(ControlReplyFrame{1, "too many sends wait already (wait for their replies)"}));
    return true;
  }
  if (m_report) {
    m_report("a frame of kind " + std::to_string(static_cast<unsigned>(frame.kind)) +
             " that is out of place or does not decode");
  }
  return false;
}

void GatewayLink::ReadLoop() {
  radio::FrameReader reader;
  std::uint8_t piece[kReadPiece];
  for (bool bOpen = true; bOpen;) {
    // Runs at least once per tick while the link is idle, so an answer is given up about 200 ms
    // after its deadline at the latest.
    Expire(false);
    pollfd pfd{m_fd.Get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kTickMilliseconds);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ready > 0 ? ::recv(m_fd.Get(), piece, sizeof piece, 0) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    // One read may bring several frames, or only part of one, which stays in the reader for the
    // next round.
    while (bOpen) {
      std::optional<radio::FrameReader::Frame> frame = reader.Next();
      if (!frame) break;
      bOpen = Dispatch(*frame);
    }
    if (bOpen && reader.Failed()) {
      if (m_report) m_report("a frame longer than " + std::to_string(radio::kMaxPayload) + " bytes");
      bOpen = false;
    }
  }
  Close();
  // Must follow Close: once the flag is set Forward adds no more entries, so this empties the map
  // for good.
  Expire(true);
  if (m_ended) m_ended();
  m_bEnded = true;
}

}  // namespace simnet
