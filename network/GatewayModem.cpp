// The modem gateway (see GatewayModem.h).
#include "network/GatewayModem.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "network/GatewayExec.h"
#include "network/SimNetwork.h"
#include "platform/annotated_mutex.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/thread_annotations.h"
#include "platform/tpdu.h"
#include "platform/udh.h"

namespace simnet {
namespace {

constexpr std::size_t kReadPiece = 4096;
constexpr int kStatusTimeoutMilliseconds = 15000;

// The gateway's RIL handle at the broker: the frames the broker sends it,
// queued for the gateway's loop (the broker may hold its lock while it
// sends, so nothing is done here but queueing).
class HandleSink : public FrameSink {
 public:
  HandleSink() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Send(coding::Bytes frame) override OSTRID_EXCLUDES(m_mutex) {
    {
      platform::MutexLock lock(&m_mutex);
      m_frames.push_back(std::move(frame));
    }
    const std::uint64_t one = 1;
    platform::WriteAll(m_wake.Get(), &one, sizeof one);
  }

  // Readable while frames wait.
  int WaitFd() const { return m_wake.Get(); }

  // The frames queued so far.
  std::deque<coding::Bytes> Take() OSTRID_EXCLUDES(m_mutex) {
    std::uint64_t count = 0;
    while (::read(m_wake.Get(), &count, sizeof count) > 0) {
    }
    platform::MutexLock lock(&m_mutex);
    return std::exchange(m_frames, {});
  }

 private:
  const platform::UniqueFd m_wake;
  platform::Mutex m_mutex;
  std::deque<coding::Bytes> m_frames OSTRID_GUARDED_BY(m_mutex);
};

// Where the modem's messages go, for the registration's line: "the modem's
// messages go to +1..." without mappings, else "port 5000 to +1..., port
// 5001 to +2..., other messages to +3..." (or "are refused").
std::string DescribeRoutes(const std::map<std::uint16_t, std::string>& portMembers, const std::string& fallback) {
  if (portMembers.empty()) return "the modem's messages go to " + fallback;
  std::string text = "the modem's messages for";
  for (const auto& [port, member] : portMembers) {
    text += " port " + std::to_string(port) + " go to " + member + ",";
  }
  text += fallback.empty() ? " other messages are refused" : " other messages go to " + fallback;
  return text;
}

// One whole frame, header included, split into its kind and payload.
std::optional<radio::FrameReader::Frame> Unframe(const coding::Bytes& bytes) {
  radio::FrameReader reader;
  reader.Feed(bytes);
  return reader.Next();
}

// The gateway's loop: the network's frames and the broker's, for one
// registered connection.
class Session {
 public:
  Session(int fd, const std::string& fallback, const std::map<std::uint16_t, std::string>& portMembers,
          ModemService* modem, HandleId handle, const std::function<void(const std::string&)>& log)
      : m_fd(fd), m_fallback(fallback), m_portMembers(portMembers), m_modem(modem), m_handle(handle), m_log(log) {}

  // A frame from the network.
  void FromNetwork(const radio::FrameReader::Frame& frame) {
    if (frame.kind == kGatewaySubmit) {
      GatewaySubmitFrame message;
      if (!Decode(frame.payload, &message)) return;
      m_log("gateway: " + message.from + " -> " + message.to + ": sending through the modem");
      m_modem->Submit(m_handle, radio::SubmitFrame{message.id, message.tpdu});
      return;
    }
    ControlReplyFrame reply;
    if (frame.kind != kControlReply || !Decode(frame.payload, &reply) || m_handed.empty()) return;
    const Handed handed = m_handed.front();
    m_handed.pop_front();
    const std::string id = std::to_string(handed.deliveryId);
    if (reply.status == 0) {
      m_log("gateway: message " + id + " taken by " + handed.member);
      m_modem->Delivered(m_handle, radio::DeliveredFrame{handed.deliveryId, S_OK, ""});
    } else {
      m_log("gateway: message " + id + " not taken by " + handed.member + ": " + reply.text);
      Refuse(handed.deliveryId, "the network did not take it");
    }
  }

  // A frame from the broker; false when the network's connection failed.
  bool FromModem(const coding::Bytes& bytes) {
    std::optional<radio::FrameReader::Frame> frame = Unframe(bytes);
    if (!frame) return true;
    radio::SubmitAckFrame ack;
    radio::SendResultFrame result;
    radio::DeliverFrame deliver;
    if (frame->kind == radio::Kind::kSubmitAck && radio::Decode(frame->payload, &ack)) {
      if (SUCCEEDED(ack.hr)) return true;
      return Answer(GatewayResultFrame{ack.commandId, RIL_RESULT_ERROR, static_cast<std::uint32_t>(ack.hr)});
    }
    if (frame->kind == radio::Kind::kSendResult && radio::Decode(frame->payload, &result)) {
      return Answer(GatewayResultFrame{result.commandId, result.code, result.word});
    }
    if (frame->kind == radio::Kind::kDeliver && radio::Decode(frame->payload, &deliver)) return Hand(deliver);
    return true;
  }

 private:
  // A delivery sent to the network, awaiting its kControlReply.
  struct Handed {
    std::uint32_t deliveryId = 0;
    std::string member;
  };

  bool Answer(const GatewayResultFrame& result) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", result.word);
    m_log("gateway: message " + std::to_string(result.id) + ": " +
          (result.code == RIL_RESULT_OK ? "sent, reference " + std::to_string(result.word)
                                        : std::string("failed, ") + word));
    return SendFrame(m_fd, Encode(result));
  }

  // Tells the broker the message was not kept: the modem keeps it (stored)
  // or its network is refused it (AT+CNMA=2).
  void Refuse(std::uint32_t deliveryId, const std::string& why) {
    m_modem->Delivered(m_handle, radio::DeliveredFrame{deliveryId, RIL_E_MEMORYCAPACITYEXCEEDED, why});
  }

  bool Hand(const radio::DeliverFrame& deliver) {
    const std::string id = std::to_string(deliver.deliveryId);
    if (!tpdu::DecodeDeliver(deliver.tpdu)) {
      m_log("gateway: message " + id + " is no SMS-DELIVER: dropped");
      m_modem->Delivered(m_handle, radio::DeliveredFrame{deliver.deliveryId, E_INVALIDARG, "no SMS-DELIVER"});
      return true;
    }
    const std::optional<std::uint16_t> port = DestinationPort(deliver.tpdu);
    const auto mapped = port ? m_portMembers.find(*port) : m_portMembers.end();
    const std::string member = mapped != m_portMembers.end() ? mapped->second : m_fallback;
    if (member.empty()) {
      const std::string portText = port ? std::to_string(*port) : "PORT";
      m_log("gateway: message " + id + (port ? " for port " + portText : " without a port") +
            " has no member to go to: refused to the modem (map its port with --port-member " + portText +
            "=NUMBER, or give --to NUMBER)");
      Refuse(deliver.deliveryId, "no member to go to");
      return true;
    }
    m_log("gateway: message " + id + " for " + member);
    m_handed.push_back(Handed{deliver.deliveryId, member});
    return SendFrame(m_fd, Encode(NetworkSendFrame{member, {deliver.tpdu}}));
  }

  const int m_fd;
  const std::string m_fallback;  // for a port no mapping names; empty: none
  const std::map<std::uint16_t, std::string>& m_portMembers;
  ModemService* const m_modem;
  const HandleId m_handle;
  const std::function<void(const std::string&)>& m_log;
  // The deliveries sent to the network, awaiting its kControlReply in order.
  std::deque<Handed> m_handed;
};

}  // namespace

std::optional<std::string> ChooseGatewayMember(const std::string& socketPath, const std::string& to, bool bPortsMapped,
                                               std::string* pProblem) {
  if (!to.empty()) return to;
  radio::FrameReader::Frame frame;
  switch (CallSocket(socketPath, Encode(StatusRequestFrame{}), kStatusTimeoutMilliseconds, &frame, pProblem)) {
    case ControlStatus::kNotRunning:
      *pProblem = "no network is running at " + socketPath + " (start it with: ostrid network serve)";
      return std::nullopt;
    case ControlStatus::kFailed: return std::nullopt;
    case ControlStatus::kAnswered: break;
  }
  NetworkStatusFrame status;
  if (frame.kind != kNetworkStatusReply || !Decode(frame.payload, &status)) {
    *pProblem = "the network answered with a frame it should not have sent";
    return std::nullopt;
  }
  if (status.members.size() == 1) return status.members[0].number;
  if (bPortsMapped) return std::string();
  *pProblem = "the network has " + std::to_string(status.members.size()) +
              " members: name the one that gets the modem's messages with --to NUMBER";
  return std::nullopt;
}

bool ParsePortMember(const std::string& text, std::map<std::uint16_t, std::string>* pPortMembers,
                     std::string* pProblem) {
  const std::size_t equals = text.find('=');
  const std::string port = text.substr(0, equals);
  const std::string number = equals == std::string::npos ? "" : text.substr(equals + 1);
  const bool bPort = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoul(port) <= 65535;
  if (!bPort || !ParseNumber(number)) {
    *pProblem = "bad --port-member '" + text + "' (PORT=NUMBER: a port 0-65535 and a member's number, such as " +
                "5000=+15555550101)";
    return false;
  }
  const auto value = static_cast<std::uint16_t>(std::stoul(port));
  if (!pPortMembers->emplace(value, ParseNumber(number)->Text()).second) {
    *pProblem = "--port-member names port " + port + " twice (give each port one member)";
    return false;
  }
  return true;
}

std::optional<std::uint16_t> DestinationPort(const coding::Bytes& tpdu) {
  tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(tpdu);
  if (!deliver || !deliver->userData.header) return std::nullopt;
  udh::Header header;
  if (udh::Parse(*deliver->userData.header, &header) || !header.ports) return std::nullopt;
  return header.ports->destination;
}

ModemGateway::ModemGateway(Options options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)) {}

int ModemGateway::Serve(const std::string& socketPath, std::string* pProblem) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::optional<std::string> to = ChooseGatewayMember(socketPath, m_options.to, !m_options.portMembers.empty(),
                                                            pProblem);
  if (!to) return 1;
  platform::UniqueFd fd = RegisterGateway(socketPath, pProblem);
  if (!fd.Valid()) return 1;
  m_log("gateway: registered at " + socketPath + " (" + DescribeRoutes(m_options.portMembers, *to) + ")");

  ModemService modem(m_options.modem, m_log);
  auto sink = std::make_shared<HandleSink>();
  HandleId handle = 0;
  modem.Register(sink, radio::RegisterFrame{1, RIL_NCLASS_MESSAGE}, &handle);
  sink->Take();  // its kRegistered
  std::thread modemThread([&modem] { modem.Run(); });
  Session session(fd.Get(), *to, m_options.portMembers, &modem, handle, m_log);

  int status = 1;
  radio::FrameReader reader;
  for (bool bOpen = true; bOpen;) {
    pollfd fds[3] = {{fd.Get(), POLLIN, 0}, {sink->WaitFd(), POLLIN, 0}, {m_stop->WaitFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      *pProblem = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (fds[2].revents != 0) {
      status = 0;
      break;
    }
    if (fds[1].revents != 0) {
      for (const coding::Bytes& frame : sink->Take()) bOpen = session.FromModem(frame) && bOpen;
      if (!bOpen) *pProblem = "the network closed the gateway's connection";
    }
    if (!bOpen || fds[0].revents == 0) continue;
    std::uint8_t piece[kReadPiece];
    const ssize_t n = ::recv(fd.Get(), piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *pProblem = "the network closed the gateway's connection";
      break;
    }
    reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    while (std::optional<radio::FrameReader::Frame> next = reader.Next()) session.FromNetwork(*next);
    if (reader.Failed()) {
      *pProblem = "the network sent a frame past the size limit";
      bOpen = false;
    }
  }
  // What was not acknowledged stays with the modem, which indicates it again.
  modem.Stop();
  modemThread.join();
  modem.Unregister(handle);
  return status;
}

}  // namespace simnet
