// The RIL's socket transport (see ril_transport.h).
#include "platform/ril_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/posix_io.h"
#include "platform/ril.h"

namespace ril {

namespace {

using Clock = std::chrono::steady_clock;
using OwnedFd = platform::UniqueFd;

// How long connecting and the radio's answer to a registration may take.
constexpr int kConnectTimeoutMs = 5000;
// The longest socket path the system takes (sun_path, its terminator left out).
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Writes every byte to a socket (see platform::SendAll).
bool SendAll(int fd, const coding::Bytes& bytes) { return platform::SendAll(fd, bytes.data(), bytes.size()); }

enum class Ready { kData, kWake, kTimeout };

// Waits until fd has something to read (data, its end or an error) or
// wakeFd (when not -1) is readable, for at most timeoutMs (-1: no limit).
Ready WaitReadable(int fd, int wakeFd, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kData;  // let the read report the failure
    if (wakeFd >= 0 && fds[1].revents != 0) return Ready::kWake;
    if (fds[0].revents != 0) return Ready::kData;
    if (n == 0) return Ready::kTimeout;
  }
}

// Reads what is there into frames: false at the end of the stream or on an
// error.
bool ReadInto(int fd, radio::FrameReader& frames) {
  std::uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    frames.Feed(coding::ByteView(buffer, static_cast<std::size_t>(n)));
    return true;
  }
}

// A frame the radio sent to a handle, decoded; Ended for one the RIL does
// not read or that does not decode.
Event DecodeEvent(const radio::FrameReader::Frame& frame) {
  switch (frame.kind) {
    case radio::Kind::kSubmitAck: {
      radio::SubmitAckFrame ack;
      if (radio::Decode(frame.payload, &ack)) return ack;
      return Ended{};
    }
    case radio::Kind::kSendResult: {
      radio::SendResultFrame result;
      if (radio::Decode(frame.payload, &result)) return result;
      return Ended{};
    }
    case radio::Kind::kDeliver: {
      radio::DeliverFrame deliver;
      if (radio::Decode(frame.payload, &deliver)) return deliver;
      return Ended{};
    }
    default: return Ended{};
  }
}

// A registered connection: the socket and the frames read from it.
class SocketConnection final : public Connection {
 public:
  // `registered` is the radio's kRegistered status, a success.
  SocketConnection(OwnedFd fd, radio::FrameReader frames, std::int32_t registered)
      : m_fd(std::move(fd)), m_frames(std::move(frames)), m_registered(registered) {}

  bool Send(const radio::SubmitFrame& submit) override { return SendAll(m_fd.Get(), radio::Encode(submit)); }
  bool Send(const radio::DeliveredFrame& answer) override { return SendAll(m_fd.Get(), radio::Encode(answer)); }
  bool TakesMemoryAvailable() const override { return radio::Takes(m_registered, radio::kTakesMemoryAvailable); }
  bool SendMemoryAvailable() override { return SendAll(m_fd.Get(), radio::Encode(radio::MemoryAvailableFrame{})); }

  Event Next(int wakeFd) override {
    for (;;) {
      if (std::optional<radio::FrameReader::Frame> frame = m_frames.Next()) return DecodeEvent(*frame);
      if (m_frames.Failed()) return Ended{};
      if (WaitReadable(m_fd.Get(), wakeFd, -1) == Ready::kWake) return Woken{};
      if (!ReadInto(m_fd.Get(), m_frames)) return Ended{};
    }
  }

  // The reading thread sees the stream end.
  void Break() override { ::shutdown(m_fd.Get(), SHUT_RDWR); }

 private:
  const OwnedFd m_fd;
  radio::FrameReader m_frames;  // the reading thread's own
  const std::int32_t m_registered;
};

// Connects a socket to path, its writes bounded by the connect timeout;
// invalid when that fails.
OwnedFd ConnectSocket(const std::string& path) {
  if (path.size() > kMaxSocketPath) return OwnedFd();
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return OwnedFd();
  // Bounds a connect to a full backlog and every later write.
  timeval timeout{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return OwnedFd();
  return fd;
}

}  // namespace

HRESULT SocketRadio::Connect(const radio::RegisterFrame& registration, int wakeFd,
                             std::unique_ptr<Connection>* pConnection) {
  OwnedFd fd = ConnectSocket(m_path);
  if (!fd.Valid() || !SendAll(fd.Get(), radio::Encode(registration))) return RIL_E_RADIONOTAVAILABLE;

  radio::FrameReader frames;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    if (std::optional<radio::FrameReader::Frame> frame = frames.Next()) {
      radio::StatusFrame status;
      if (frame->kind != radio::Kind::kRegistered || !radio::Decode(frame->payload, &status)) {
        return RIL_E_RADIONOTAVAILABLE;
      }
      if (FAILED(status.hr)) return status.hr;
      // Whatever the radio sent after its answer is the connection's first.
      *pConnection = std::make_unique<SocketConnection>(std::move(fd), std::move(frames), status.hr);
      return S_OK;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (frames.Failed() || left <= 0) return RIL_E_RADIONOTAVAILABLE;
    if (WaitReadable(fd.Get(), wakeFd, static_cast<int>(left)) != Ready::kData || !ReadInto(fd.Get(), frames)) {
      return RIL_E_RADIONOTAVAILABLE;
    }
  }
}

}  // namespace ril
