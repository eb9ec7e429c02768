// The radio socket: server, connections and control client (see RadioLink.h).
#include "network/RadioLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace simnet {
namespace {

// Carries length-limited frames over a Unix stream socket, on the serving and the asking side.
// Serve accepts connections and starts a RadioLink for each it keeps; the link's reader thread
// cuts the byte stream into frames and Dispatch passes them to the service or the control object,
// while replies leave through the queue of m_frames. A caller must succeed with Open or OpenIn
// before Serve, and pulling the stop switch leads Serve to close and join its links. On the asking
// side CallRadio and QueryRadio go through CallSocket, which connects, sends one frame and lets
// ReadOneFrame wait for the answer.
constexpr std::size_t kReadPiece = 4096;
constexpr int kListenBacklog = 16;

// The socket address of a path; false when the path does not fit.
bool SocketAddress(const std::string& path, sockaddr_un* pAddress) {
  std::memset(pAddress, 0, sizeof *pAddress);
  // The terminating NUL needs a byte too, hence >= and the copy of size() + 1: with Linux's
  // 108-byte sun_path, a path of 107 bytes fits and one of 108 does not.
  if (path.size() >= sizeof pAddress->sun_path) return false;
  pAddress->sun_family = AF_UNIX;
  std::memcpy(pAddress->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string Problem(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

bool SendFrame(int fd, const coding::Bytes& frame) { return platform::SendAll(fd, frame.data(), frame.size()); }

// ---- a connection ----------------------------------------------------------------

RadioLink::RadioLink(int fd, RadioService* service, RadioControl* control)
    : m_fd(fd), m_service(service), m_control(control), m_frames(m_fd.Get(), kMaxQueuedBytes, nullptr, nullptr) {}

void RadioLink::Start() {
  // The writer goes first because the reader may queue a reply as soon as it has a frame.
  m_frames.Start();
  // The thread holds a bare `this`, so the link must stay alive until Join; Serve ensures that by
  // keeping its shared_ptr until it has joined.
  m_reader = std::thread([this] { ReadLoop(); });
}

void RadioLink::Join() {
  // The reader is joined before the writer because it is the one that may still queue frames or
  // ask for the close that ends the writer.
  if (m_reader.joinable()) m_reader.join();
  m_frames.Join();
}

void RadioLink::Send(coding::Bytes frame) { m_frames.Send(std::move(frame)); }

bool RadioLink::TrySend(std::vector<coding::Bytes> frames) { return m_frames.TrySend(std::move(frames)); }

void RadioLink::Close() { m_frames.Close(); }

void RadioLink::FinishAfterWrites() { m_frames.FinishAfterWrites(); }

// Body of the reader thread. A piece from recv may hold part of a frame or several frames, so the
// inner loop takes out whole frames until none is left before more is read. The deadline is fixed
// once at the start: a peer that trickles single bytes gains no time by it.
void RadioLink::ReadLoop() {
  radio::FrameReader reader;
  std::uint8_t piece[kReadPiece];
  bool bOpen = true;
  bool bFirstFrame = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstFrameTimeoutMilliseconds);
  while (bOpen) {
    if (!AwaitInput(bFirstFrame, deadline)) break;
    const ssize_t n = ::recv(m_fd.Get(), piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer has closed or the link was shut down, below 0 that the socket failed; Close
    // then makes the writer end as well.
    if (n <= 0) {
      Close();
      break;
    }
    reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    while (bOpen) {
      std::optional<radio::FrameReader::Frame> frame = reader.Next();
      if (!frame) break;
      // Cleared by a whole frame, not by the first bytes, so half a frame still runs into the
      // deadline.
      bFirstFrame = false;
      bOpen = Dispatch(*frame);
    }
    // Looked at once Next has no further frame to give. The bOpen test keeps a link that Dispatch
    // has just ended from being reported again.
    if (bOpen && reader.Failed()) {
      Refuse("a frame longer than " + std::to_string(radio::kMaxPayload) + " bytes");
      bOpen = false;
    }
  }
  // Runs on the thread that also calls Submit and Delivered, so this link makes no call for the
  // handle after it is unregistered.
  if (m_handle) m_service->Unregister(*m_handle);
  // Set last: Ended depends on it, and Serve's accept loop joins a link that has ended, so setting
  // it before Unregister could make that loop wait for the service.
  m_readerEnded = true;
}

bool RadioLink::AwaitInput(bool bFirstFrame, std::chrono::steady_clock::time_point deadline) {
  if (!bFirstFrame) return true;  // then recv blocks until the peer speaks or the link closes
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll does not restart the 5 s. At
    // zero or below poll is skipped, as a negative timeout would make it wait forever.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{m_fd.Get(), POLLIN, 0};
    const int ready = left > 0 ? ::poll(&pfd, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR also counts as ready: the recv that follows meets the failure
    // and ends the link.
    if (ready != 0) return true;
    Refuse("no first frame within " + std::to_string(kFirstFrameTimeoutMilliseconds / 1000) + " s");
    return false;
  }
}

// m_handle splits the link's life in two: without it a kRegister or one control frame is accepted,
// with it only the three frames of a registered handle. A branch that accepts its frame returns; a
// payload that does not decode, or a second kRegister, falls through to Refuse at the end.
bool RadioLink::Dispatch(const radio::FrameReader::Frame& frame) {
  using radio::Kind;
  if (!m_handle) {
    if (frame.kind == Kind::kRegister) {
      radio::RegisterFrame request;
      if (radio::Decode(frame.payload, &request)) {
        HandleId id = 0;
        // shared_from_this needs a link owned by a shared_ptr, as Serve makes it. When
        // registration fails, the link ends through FinishAfterWrites rather than Close, so frames
        // already queued for the peer still go out.
        if (FAILED(m_service->Register(shared_from_this(), request, &id))) {
          FinishAfterWrites();
          return false;
        }
        m_handle = id;
        return true;
      }
    } else if (frame.kind == kControlDeliver && m_control != nullptr) {
      ControlDeliverFrame request;
      if (Decode(frame.payload, &request)) {
        // Deliver runs on this reader thread and may hold it for as long as the delivery waits,
        // which is why Serve calls `stopping` before it joins.
        Send(Encode(m_control->Deliver(request)));
        FinishAfterWrites();
        return false;
      }
    } else if (frame.kind == kControlQuery && m_control != nullptr && frame.payload.empty()) {
      // Without a state to give, the query falls through to Refuse and the asker sees the
      // connection close unanswered.
      if (std::optional<ControlStateFrame> state = m_control->State()) {
        Send(Encode(*state));
        FinishAfterWrites();
        return false;
      }
    } else if (frame.kind == kControlFault && m_control != nullptr) {
      ControlFaultFrame request;
      if (Decode(frame.payload, &request)) {
        Send(Encode(m_control->InjectFault(request)));
        FinishAfterWrites();
        return false;
      }
    }
  } else if (frame.kind == Kind::kSubmit) {
    radio::SubmitFrame request;
    if (radio::Decode(frame.payload, &request)) {
      m_service->Submit(*m_handle, request);
      return true;
    }
  } else if (frame.kind == Kind::kDelivered) {
    radio::DeliveredFrame answer;
    if (radio::Decode(frame.payload, &answer)) {
      m_service->Delivered(*m_handle, answer);
      return true;
    }
  } else if (frame.kind == Kind::kMemoryAvailable) {
    radio::MemoryAvailableFrame notice;
    // Decoded just to check the payload; nothing from the notice is passed on.
    if (radio::Decode(frame.payload, &notice)) {
      m_service->MemoryAvailable(*m_handle);
      return true;
    }
  }
  Refuse("a frame of kind " + std::to_string(static_cast<unsigned>(frame.kind)) +
         " that is out of place or does not decode");
  return false;
}

// Called on the link's reader thread, so a callback shared by several links, as Serve sets it, may
// run on several threads at once.
void RadioLink::Refuse(const std::string& why) {
  if (m_onProblem) m_onProblem(why);
  Close();
}

// ---- the server ----------------------------------------------------------------------

StopSwitch::StopSwitch() {
  int pipe[2];
  // Non-blocking, so that a write to a full pipe fails instead of blocking whoever pulls. If no
  // pipe can be made both ends stay invalid, which Ready tells Open and OpenIn.
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_read.Reset(pipe[0]);
  m_write.Reset(pipe[1]);
}

void StopSwitch::Pull() {
  // The bytes stay unread for good; when the pipe is full it is pulled already.
  const char byte = 0;
  if (m_write.Valid()) platform::WriteAll(m_write.Get(), &byte, 1);
}

bool RadioServer::Open(const std::string& socketPath, std::string* pProblem, bool* pbAlreadyServing) {
  *pbAlreadyServing = false;
  m_socketPath = socketPath;
  sockaddr_un address;
  // Checked before anything is created, so a path that is too long leaves no lock file behind.
  if (!SocketAddress(socketPath, &address)) {
    *pProblem = "the radio socket's path " + socketPath + " is longer than the system's limit of " +
                std::to_string(sizeof address.sun_path - 1) + " bytes (choose a shorter OSTRID_DEVICE)";
    return false;
  }
  const std::string lockPath = socketPath + ".lock";
  m_lock = platform::OpenFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!m_lock.Valid()) {
    *pProblem = Problem("cannot open " + lockPath, errno);
    return false;
  }
  // The kernel drops a flock when its holder's descriptors close, even after a crash, so a
  // leftover lock file blocks nobody. The file itself is left in place: if it were removed, two
  // servers could each lock a different file of the same name.
  if (::flock(m_lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      *pbAlreadyServing = true;
      *pProblem = "the radio is already serving this device at " + socketPath + " (stop it first)";
    } else {
      *pProblem = Problem("cannot lock " + lockPath, errno);
    }
    return false;
  }
  // Holding the lock, any socket there is a dead server's.
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    *pProblem = Problem("cannot remove the old socket " + socketPath, errno);
    return false;
  }
  m_listen.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!m_listen.Valid() || ::bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen.Get(), kListenBacklog) != 0) {
    *pProblem = Problem("cannot listen at " + socketPath, errno);
    return false;
  }
  // Serve learns from this pipe that it should stop, so a server without one is turned down here.
  if (!m_stop->Ready()) {
    *pProblem = "cannot make a pipe for the stop signals";
    return false;
  }
  return true;
}

// Takes the same steps as Open in the same order, lock before unlink before bind, but relative to
// the folder's descriptor.
bool RadioServer::OpenIn(platform::UniqueFd dir, const std::string& name, const std::string& shownPath,
                         std::string* pProblem, bool* pbAlreadyServing) {
  *pbAlreadyServing = false;
  // A valid m_dir later tells Serve to remove the socket by its name within this folder.
  m_dir = std::move(dir);
  m_socketPath = name;
  sockaddr_un address;
  // Two lengths matter: clients connect by the shown path, so that must fit although the server
  // binds by the short one below, such as /proc/self/fd/7/radio.sock with 26 bytes.
  if (shownPath.size() >= sizeof address.sun_path) {
    *pProblem = "the radio socket's path " + shownPath + " is longer than the system's limit of " +
                std::to_string(sizeof address.sun_path - 1) + " bytes (choose a shorter device root)";
    return false;
  }
  // The folder's descriptor stands for its path, so no link on the way to
  // the folder is followed when binding.
  const std::string bindPath = "/proc/self/fd/" + std::to_string(m_dir.Get()) + "/" + name;
  if (!SocketAddress(bindPath, &address)) {
    *pProblem = "cannot name the radio socket " + shownPath;
    return false;
  }
  const std::string lockName = name + ".lock";
  m_lock.Reset(::openat(m_dir.Get(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat info;
  // O_NOFOLLOW makes the open fail on a link, and fstat turns away whatever is not a regular file.
  // That last case sets no errno, so EINVAL is reported for it.
  if (!m_lock.Valid() || ::fstat(m_lock.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *pProblem = Problem("cannot open " + shownPath + ".lock", m_lock.Valid() ? EINVAL : errno);
    return false;
  }
  if (::flock(m_lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      *pbAlreadyServing = true;
      *pProblem = "a radio is already serving this device at " + shownPath + " (stop it first)";
    } else {
      *pProblem = Problem("cannot lock " + shownPath + ".lock", errno);
    }
    return false;
  }
  // ENOENT is the normal case after a clean stop or on a first start.
  if (::unlinkat(m_dir.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    *pProblem = Problem("cannot remove the old socket " + shownPath, errno);
    return false;
  }
  m_listen.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!m_listen.Valid() || ::bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen.Get(), kListenBacklog) != 0) {
    *pProblem = Problem("cannot listen at " + shownPath, errno);
    return false;
  }
  if (!m_stop->Ready()) {
    *pProblem = "cannot make a pipe for the stop signals";
    return false;
  }
  return true;
}

// Accepts on the calling thread, which alone touches `links`, so the list needs no lock.
void RadioServer::Serve(RadioService* service, RadioControl* control, const std::function<void()>& stopping) {
  std::vector<std::shared_ptr<RadioLink>> links;
  for (;;) {
    pollfd fds[2] = {{m_listen.Get(), POLLIN, 0}, {m_stop->WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the listening socket, so a stop wins over a connection that is waiting.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The waiting connection stays in the backlog and poll would report it again at once; the 10
      // ms pause keeps the loop from spinning until descriptors are free.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 10);  // let connections end first
      continue;
    }
    // Ended links are collected when a new connection arrives, before the count below, so they do
    // not use up its slots.
    for (auto link = links.begin(); link != links.end();) {
      if ((*link)->Ended()) {
        (*link)->Join();
        link = links.erase(link);
      } else {
        ++link;
      }
    }
    // With 128 links still open the new one is turned away; no RadioLink owns the descriptor yet,
    // so it is closed by hand.
    if (links.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    links.push_back(std::make_shared<RadioLink>(fd, service, control));
    // Must come before Start, since the reader thread reads the callback without a lock.
    links.back()->OnProblem(m_onProblem);
    links.back()->Start();
  }
  // Stops new connections first. m_lock is still held while the name is removed, so the socket
  // there cannot be that of a successor.
  m_listen.Reset();
  if (m_dir.Valid()) {
    ::unlinkat(m_dir.Get(), m_socketPath.c_str(), 0);
  } else {
    ::unlink(m_socketPath.c_str());
  }
  // A reader may be waiting inside a control call, where closing its socket does not wake it;
  // without this step the Join below could hang.
  if (stopping) stopping();
  // Closing them all before the first Join lets the links wind down side by side instead of one
  // after another.
  for (const auto& link : links) link->Close();
  for (const auto& link : links) link->Join();
}

// ---- the control client ----------------------------------------------------------------

bool ReadOneFrame(int fd, int timeoutMilliseconds, const std::string& peer, radio::FrameReader::Frame* pFrame,
                  std::string* pProblem) {
  // One deadline covers the whole frame, however many pieces it comes in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  radio::FrameReader reader;
  for (;;) {
    // Bytes that arrived behind this frame are lost with the local reader, so the function suits
    // exchanges with a single answer.
    if (std::optional<radio::FrameReader::Frame> frame = reader.Next()) {
      *pFrame = std::move(*frame);
      return true;
    }
    if (reader.Failed()) {
      *pProblem = peer + " answered with a frame past the size limit";
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *pProblem = peer + " did not answer within " + std::to_string(timeoutMilliseconds / 1000) + " s";
      return false;
    }
    std::uint8_t piece[kReadPiece];
    // A failed poll is treated like a failed recv and reported as a closed connection.
    const ssize_t n = ready > 0 ? ::recv(fd, piece, sizeof piece, 0) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *pProblem = peer + " closed the connection without an answer";
      return false;
    }
    reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
  }
}

ControlStatus CallSocket(const std::string& socketPath, const coding::Bytes& request, int timeoutMilliseconds,
                         radio::FrameReader::Frame* pReply, std::string* pProblem) {
  sockaddr_un address;
  // kNotRunning comes back without a text in *pProblem, here and below; kFailed sets one.
  if (!SocketAddress(socketPath, &address)) return ControlStatus::kNotRunning;  // no server could listen there
  const platform::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  if (!owned.Valid()) {
    *pProblem = Problem("cannot make a socket", errno);
    return ControlStatus::kFailed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that one is there but nobody listens on
    // it, as after a server that died.
    if (errno == ENOENT || errno == ECONNREFUSED) return ControlStatus::kNotRunning;
    *pProblem = Problem("cannot reach the radio at " + socketPath, errno);
    return ControlStatus::kFailed;
  }
  if (!SendFrame(fd, request)) {
    *pProblem = "the radio closed the connection";
    return ControlStatus::kFailed;
  }
  return ReadOneFrame(fd, timeoutMilliseconds, "the radio", pReply, pProblem) ? ControlStatus::kAnswered
                                                                              : ControlStatus::kFailed;
}

ControlStatus CallRadio(const std::string& socketPath, const coding::Bytes& request, int timeoutMilliseconds,
                        ControlReplyFrame* pReply, std::string* pProblem) {
  radio::FrameReader::Frame frame;
  const ControlStatus status = CallSocket(socketPath, request, timeoutMilliseconds, &frame, pProblem);
  if (status != ControlStatus::kAnswered) return status;
  // The kind is compared first, so a payload of another kind is not decoded as a reply.
  if (frame.kind == kControlReply && Decode(frame.payload, pReply)) return ControlStatus::kAnswered;
  *pProblem = "the radio answered with a frame it should not have sent";
  return ControlStatus::kFailed;
}

ControlStatus QueryRadio(const std::string& socketPath, int timeoutMilliseconds, ControlStateFrame* pState,
                         std::string* pProblem) {
  radio::FrameReader::Frame frame;
  // A radio that has no state to give closes the connection, which arrives here as kFailed.
  const ControlStatus status = CallSocket(socketPath, EncodeControlQuery(), timeoutMilliseconds, &frame, pProblem);
  if (status != ControlStatus::kAnswered) return status;
  if (frame.kind == kControlState && Decode(frame.payload, pState)) return ControlStatus::kAnswered;
  *pProblem = "the radio answered with a frame it should not have sent";
  return ControlStatus::kFailed;
}

bool RadioIsServing(const std::string& socketPath) {
  sockaddr_un address;
  if (!SocketAddress(socketPath, &address)) return false;
  const platform::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connect once the socket listens, so this can be true after Open and
  // before Serve has accepted anything.
  return owned.Valid() && ::connect(owned.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace simnet
