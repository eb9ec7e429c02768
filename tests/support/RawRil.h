// A RIL handle of a device speaking raw frames of platform/radio_protocol.h
// at a run/radio.sock, for tests that drive a network process.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "network/RadioLink.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"

namespace testsupport {

class RawRil {
 public:
  // Connects to `socketPath`; registers with `classes` unless bRegister is
  // false.
  explicit RawRil(const std::string& socketPath, std::uint32_t classes = 0, bool bRegister = true) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << socketPath;
    if (!bRegister) return;
    Send(radio::Encode(radio::RegisterFrame{1, classes}));
    std::optional<radio::FrameReader::Frame> frame = Read();
    EXPECT_TRUE(frame && frame->kind == radio::Kind::kRegistered);
  }
  ~RawRil() { ::close(m_fd); }
  RawRil(const RawRil&) = delete;
  RawRil& operator=(const RawRil&) = delete;

  // A handle registered with `classes`, or null when the socket cannot be
  // reached or the registration is not answered (no test failure: for a
  // sender that reconnects while the network restarts).
  static std::unique_ptr<RawRil> TryOpen(const std::string& socketPath, std::uint32_t classes = 0) {
    std::unique_ptr<RawRil> ril(new RawRil());
    ril->m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(ril->m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return nullptr;
    if (!simnet::SendFrame(ril->m_fd, radio::Encode(radio::RegisterFrame{1, classes}))) return nullptr;
    std::optional<radio::FrameReader::Frame> frame = ril->Read(5000);
    if (!frame || frame->kind != radio::Kind::kRegistered) return nullptr;
    return ril;
  }

  int Fd() const { return m_fd; }
  void Send(const coding::Bytes& bytes) { EXPECT_TRUE(simnet::SendFrame(m_fd, bytes)); }

  // The next frame (at most 20 s); std::nullopt at the end of the connection.
  std::optional<radio::FrameReader::Frame> Read(int timeoutMilliseconds = 20000) {
    for (;;) {
      if (std::optional<radio::FrameReader::Frame> frame = m_reader.Next()) return frame;
      pollfd pfd{m_fd, POLLIN, 0};
      std::uint8_t piece[4096];
      if (::poll(&pfd, 1, timeoutMilliseconds) <= 0) return std::nullopt;
      const ssize_t n = ::recv(m_fd, piece, sizeof piece, 0);
      if (n <= 0) return std::nullopt;
      m_reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    }
  }

  // Submits a TPDU: the acknowledgement's code, and the result when it was
  // S_OK.
  std::int32_t Submit(const coding::Bytes& tpdu, radio::SendResultFrame* pResult) {
    Send(radio::Encode(radio::SubmitFrame{++m_command, tpdu}));
    std::optional<radio::FrameReader::Frame> ack = Read();
    radio::SubmitAckFrame acked;
    EXPECT_TRUE(ack && ack->kind == radio::Kind::kSubmitAck && radio::Decode(ack->payload, &acked));
    if (acked.hr != 0) return acked.hr;
    std::optional<radio::FrameReader::Frame> result = Read();
    EXPECT_TRUE(result && result->kind == radio::Kind::kSendResult && radio::Decode(result->payload, pResult));
    EXPECT_EQ(pResult->commandId, m_command);
    return acked.hr;
  }

  // Submits a TPDU as Submit does, without a test failure when the network
  // does not answer (it is gone): true only when the submit was acknowledged
  // S_OK and its result is RIL_RESULT_OK.
  bool TrySubmit(const coding::Bytes& tpdu) {
    if (!simnet::SendFrame(m_fd, radio::Encode(radio::SubmitFrame{++m_command, tpdu}))) return false;
    std::optional<radio::FrameReader::Frame> ack = Read();
    radio::SubmitAckFrame acked;
    if (!ack || ack->kind != radio::Kind::kSubmitAck || !radio::Decode(ack->payload, &acked) || acked.hr != 0) {
      return false;
    }
    std::optional<radio::FrameReader::Frame> result = Read();
    radio::SendResultFrame decoded;
    return result && result->kind == radio::Kind::kSendResult && radio::Decode(result->payload, &decoded) &&
           decoded.commandId == m_command && decoded.code == RIL_RESULT_OK;
  }

  // The next kDeliver handed to it.
  radio::DeliverFrame Delivered() {
    std::optional<radio::FrameReader::Frame> frame = Read();
    radio::DeliverFrame deliver;
    EXPECT_TRUE(frame && frame->kind == radio::Kind::kDeliver && radio::Decode(frame->payload, &deliver));
    return deliver;
  }

  // True when the other side closed the connection (within 20 s).
  bool Closed() {
    pollfd pfd{m_fd, POLLIN, 0};
    char byte;
    return ::poll(&pfd, 1, 20000) == 1 && ::recv(m_fd, &byte, 1, 0) == 0;
  }

 private:
  RawRil() = default;

  int m_fd = -1;
  std::uint32_t m_command = 0;
  radio::FrameReader m_reader;
};

// The user data header of ports 5000 to 5000.
inline const coding::Bytes kPorts5000Header{0x05, 0x04, 0x13, 0x88, 0x13, 0x88};

// An SMS-SUBMIT of 8-bit data `body` to the international number `digits`,
// with `header` as its user data header when given.
inline coding::Bytes SubmitTo(const std::string& digits, coding::Bytes body,
                              std::optional<coding::Bytes> header = std::nullopt) {
  tpdu::Submit submit;
  submit.destinationAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  submit.destinationAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  submit.destinationAddress.digits = digits;
  submit.dataCodingScheme = 0x04;
  submit.userData.header = std::move(header);
  submit.userData.bodyLength = body.size();
  submit.userData.body = std::move(body);
  return *tpdu::EncodeSubmit(submit);
}

}  // namespace testsupport
