// A fake radio for tests of the Radio Interface Layer and the libraries
// above it: a Unix socket server at the device's radio socket speaking the
// radio link's frames (platform/radio_protocol.h), inside the test process.
//
// Contract: as in TestSupport.h, helpers report failures through GoogleTest.
// Create it after the TempDevice it serves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/coding.h"
#include "platform/radio_protocol.h"
#include "platform/win_types.h"

namespace testsupport {

// The radio's socket in the current device, its folder made.
std::string RadioSocketPath();

// Listens at the device's radio socket and serves each connection on a
// thread of its own. Registrations get the configured answer; each submit
// gets the frames the configured answer gives; deliveries are sent on
// request and their answers collected. Destroying it closes every connection
// and removes the socket, as a radio that ends.
class FakeRadio {
 public:
  // The frames sent back for a submit.
  using SubmitAnswer = std::function<std::vector<coding::Bytes>(const radio::SubmitFrame&)>;
  // The answer to a registration: a status, or none (the connection is
  // closed instead).
  using RegistrationAnswer = std::function<std::optional<HRESULT>(const radio::RegisterFrame&)>;

  FakeRadio();
  ~FakeRadio();

  FakeRadio(const FakeRadio&) = delete;
  FakeRadio& operator=(const FakeRadio&) = delete;

  // The answer to registrations from now on: a status, or none (the
  // connection is closed instead).
  void AnswerRegistrations(std::optional<HRESULT> hr);
  // The same, by what each registration asks for.
  void AnswerRegistrations(RegistrationAnswer answer);

  void AnswerSubmits(SubmitAnswer answer);

  // The registration of the connection with this number (from 0, in the
  // order they came), once it has come.
  std::optional<radio::RegisterFrame> Registration(std::size_t n);

  // The submits received on every connection, once there are n of them.
  std::vector<radio::SubmitFrame> Submits(std::size_t n);

  // Sends an SMS-DELIVER frame for each TPDU to connection n in one write
  // and gives their answers, in the order they came, once all have come or
  // the layer has closed the connection.
  std::vector<radio::DeliveredFrame> Deliver(std::size_t n, const std::vector<coding::Bytes>& tpdus);

  radio::DeliveredFrame DeliverOne(std::size_t n, const coding::Bytes& tpdu);

  // Deliver for a connection that may go away at any moment (a device
  // killed during the delivery): the answers that came, in their order (the
  // i-th for tpdus[i]), fewer when the connection was or got closed first,
  // without a test failure.
  std::vector<radio::DeliveredFrame> DeliverUnlessClosed(std::size_t n, const std::vector<coding::Bytes>& tpdus);

  // True once the layer has closed connection n.
  bool Closed(std::size_t n);

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::optional<radio::RegisterFrame> registration;
    std::vector<radio::DeliveredFrame> delivered;
    bool bClosed = false;
  };

  std::shared_ptr<Connection> ConnectionAt(std::size_t n);
  void AcceptLoop();
  void Serve(Connection& connection);
  // False when the connection is to be closed.
  bool Handle(Connection& connection, const radio::FrameReader::Frame& frame);

  const std::string m_path;
  int m_listenFd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  std::thread m_acceptThread;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::shared_ptr<Connection>> m_connections;
  std::vector<radio::SubmitFrame> m_submits;
  RegistrationAnswer m_registrationAnswer = [](const radio::RegisterFrame&) { return S_OK; };
  SubmitAnswer m_submitAnswer;
  std::uint32_t m_lastDeliveryId = 0;
};

// Acknowledges every submit and reports its result at once.
FakeRadio::SubmitAnswer AckAndResult(HRESULT ack, DWORD code, DWORD word);

}  // namespace testsupport
