// The fake radio (see FakeRadio.h).
#include "tests/support/FakeRadio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "platform/device.h"

namespace testsupport {

namespace {

using coding::Bytes;

// Long enough that only a broken layer runs into it.
constexpr auto kPatience = std::chrono::seconds(20);

bool WriteAllTo(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The radio's socket in the current device, its folder made.
std::string RadioSocketPath() {
  EXPECT_FALSE(platform::DeviceSubdir("run").empty());
  return platform::DeviceRoot() + "/" + radio::kSocketName;
}

// ---- the fake radio -------------------------------------------------------------

FakeRadio::FakeRadio() : m_path(RadioSocketPath()) {
  int wake[2];
  EXPECT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  m_wakeRead = wake[0];
  m_wakeWrite = wake[1];
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
  ::unlink(m_path.c_str());
  EXPECT_EQ(::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << m_path;
  EXPECT_EQ(::listen(m_listenFd, 16), 0);
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

FakeRadio::~FakeRadio() {
  char byte = 1;
  EXPECT_EQ(::write(m_wakeWrite, &byte, 1), 1);
  m_acceptThread.join();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    connections = m_connections;
  }
  for (auto& connection : connections) {
    connection->thread.join();
    ::close(connection->fd);
  }
  ::close(m_listenFd);
  ::unlink(m_path.c_str());
  ::close(m_wakeRead);
  ::close(m_wakeWrite);
}

void FakeRadio::AnswerRegistrations(std::optional<HRESULT> hr) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registrationAnswer = [hr](const radio::RegisterFrame&) { return hr; };
}

void FakeRadio::AnswerRegistrations(RegistrationAnswer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registrationAnswer = std::move(answer);
}

void FakeRadio::AnswerSubmits(SubmitAnswer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_submitAnswer = std::move(answer);
}

std::optional<radio::RegisterFrame> FakeRadio::Registration(std::size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, kPatience, [&] { return n < m_connections.size() && m_connections[n]->registration; })) {
    ADD_FAILURE() << "no registration " << n;
    return std::nullopt;
  }
  return m_connections[n]->registration;
}

std::vector<radio::SubmitFrame> FakeRadio::Submits(std::size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, kPatience, [&] { return m_submits.size() >= n; })) ADD_FAILURE() << "no submit " << n;
  return m_submits;
}

std::vector<radio::DeliveredFrame> FakeRadio::Deliver(std::size_t n, const std::vector<Bytes>& tpdus) {
  std::shared_ptr<Connection> connection = ConnectionAt(n);
  if (!connection) return {};
  Bytes frames;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    connection->delivered.clear();
    for (const Bytes& tpdu : tpdus) {
      Bytes frame = radio::Encode(radio::DeliverFrame{++m_lastDeliveryId, tpdu});
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
  }
  EXPECT_TRUE(WriteAllTo(connection->fd, frames));
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, kPatience,
                     [&] { return connection->delivered.size() >= tpdus.size() || connection->bClosed; })) {
    ADD_FAILURE() << "deliveries not answered";
  }
  return connection->delivered;
}

radio::DeliveredFrame FakeRadio::DeliverOne(std::size_t n, const Bytes& tpdu) {
  std::vector<radio::DeliveredFrame> answers = Deliver(n, {tpdu});
  return answers.empty() ? radio::DeliveredFrame{} : answers[0];
}

std::vector<radio::DeliveredFrame> FakeRadio::DeliverUnlessClosed(std::size_t n, const std::vector<Bytes>& tpdus) {
  std::shared_ptr<Connection> connection = ConnectionAt(n);
  if (!connection) return {};
  Bytes frames;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (connection->bClosed) return {};
    connection->delivered.clear();
    for (const Bytes& tpdu : tpdus) {
      Bytes frame = radio::Encode(radio::DeliverFrame{++m_lastDeliveryId, tpdu});
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
  }
  // A write cut short by the close still gets the answers that came.
  WriteAllTo(connection->fd, frames);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, kPatience,
                     [&] { return connection->delivered.size() >= tpdus.size() || connection->bClosed; })) {
    ADD_FAILURE() << "deliveries not answered";
  }
  return connection->delivered;
}

bool FakeRadio::Closed(std::size_t n) {
  std::shared_ptr<Connection> connection = ConnectionAt(n);
  std::unique_lock<std::mutex> lock(m_mutex);
  return connection && m_cv.wait_for(lock, kPatience, [&] { return connection->bClosed; });
}

std::shared_ptr<FakeRadio::Connection> FakeRadio::ConnectionAt(std::size_t n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, kPatience, [&] { return n < m_connections.size(); })) {
    ADD_FAILURE() << "no connection " << n;
    return nullptr;
  }
  return m_connections[n];
}

void FakeRadio::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.push_back(connection);
    connection->thread = std::thread([this, connection] { Serve(*connection); });
    m_cv.notify_all();
  }
}

void FakeRadio::Serve(Connection& connection) {
  radio::FrameReader frames;
  for (;;) {
    pollfd fds[2] = {{connection.fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    std::uint8_t buffer[4096];
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    frames.Feed(coding::ByteView(buffer, static_cast<std::size_t>(n)));
    bool bOpen = true;
    while (std::optional<radio::FrameReader::Frame> frame = frames.Next()) {
      bOpen = bOpen && Handle(connection, *frame);
    }
    if (!bOpen || frames.Failed()) break;
  }
  ::shutdown(connection.fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(m_mutex);
  connection.bClosed = true;
  m_cv.notify_all();
}

bool FakeRadio::Handle(Connection& connection, const radio::FrameReader::Frame& frame) {
  std::unique_lock<std::mutex> lock(m_mutex);
  switch (frame.kind) {
    case radio::Kind::kRegister: {
      radio::RegisterFrame registration;
      EXPECT_TRUE(radio::Decode(frame.payload, &registration));
      connection.registration = registration;
      m_cv.notify_all();
      const std::optional<HRESULT> answer = m_registrationAnswer(registration);
      if (!answer) return false;
      return WriteAllTo(connection.fd, radio::Encode(radio::Kind::kRegistered, {*answer})) && SUCCEEDED(*answer);
    }
    case radio::Kind::kSubmit: {
      radio::SubmitFrame submit;
      EXPECT_TRUE(radio::Decode(frame.payload, &submit));
      m_submits.push_back(submit);
      m_cv.notify_all();
      Bytes answer;
      if (m_submitAnswer) {
        for (const Bytes& part : m_submitAnswer(submit)) answer.insert(answer.end(), part.begin(), part.end());
      }
      return WriteAllTo(connection.fd, answer);
    }
    case radio::Kind::kDelivered: {
      radio::DeliveredFrame delivered;
      EXPECT_TRUE(radio::Decode(frame.payload, &delivered));
      connection.delivered.push_back(delivered);
      m_cv.notify_all();
      return true;
    }
    default: ADD_FAILURE() << "unexpected frame kind " << static_cast<int>(frame.kind); return false;
  }
}

// Acknowledges every submit and reports its result at once.
FakeRadio::SubmitAnswer AckAndResult(HRESULT ack, DWORD code, DWORD word) {
  return [=](const radio::SubmitFrame& submit) {
    std::vector<Bytes> frames{radio::Encode(radio::SubmitAckFrame{submit.commandId, ack})};
    if (SUCCEEDED(ack)) frames.push_back(radio::Encode(radio::SendResultFrame{submit.commandId, code, word}));
    return frames;
  };
}

}  // namespace testsupport
