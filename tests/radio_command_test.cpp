// `ostrid radio` as a device meets it: the real `ostrid radio serve` in a
// fresh device root, a fake device speaking the radio link's frames in the
// test (registering, taking deliveries, submitting), and the control commands
// run as the tool. Built deliveries are checked octet by octet against
// hand-computed TPDUs; the outbox, `sent`, every fault, refused input and a
// second server are checked by their exact lines.
// ctest-label: concurrent
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/ControlProtocol.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::RunResult;
using testsupport::RunTool;

constexpr int kWaitMilliseconds = 20000;

Bytes Hex(std::string_view text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  if (!bytes) ADD_FAILURE() << "bad hex in the test: " << bytes.error().Message();
  return bytes ? std::move(bytes).value() : Bytes();
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// `ostrid radio serve ARGS...` (or `ostrid COMMAND...`) in the background,
// its standard output read so that the test knows when it is ready. Killed
// when it still runs at the end.
class ServeProcess {
 public:
  explicit ServeProcess(const std::vector<std::string>& args = {},
                        const std::vector<std::string>& command = {"radio", "serve"}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    testsupport::InitDefaultSignalsAttr(&attr);
    std::vector<std::string> argStrings{testsupport::ToolPath()};
    argStrings.insert(argStrings.end(), command.begin(), command.end());
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = testsupport::CStrings(argStrings);
    std::vector<std::string> envStrings = testsupport::EnvironmentWith({});
    std::vector<char*> envp = testsupport::CStrings(envStrings);
    const int err = posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    m_out = out[0];
    if (err != 0) {
      ADD_FAILURE() << "cannot start the radio: " << std::strerror(err);
      m_pid = -1;
    }
  }
  ~ServeProcess() {
    if (m_pid > 0) Stop(SIGKILL);
    if (m_out >= 0) close(m_out);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Its first line, once written (at most 20 s); empty when it ended first.
  std::string FirstLine() {
    std::string line;
    char c = 0;
    pollfd pfd{m_out, POLLIN, 0};
    while (poll(&pfd, 1, kWaitMilliseconds) > 0 && read(m_out, &c, 1) == 1) {
      line += c;
      if (c == '\n') return line;
    }
    ADD_FAILURE() << "the radio printed no line (so far: '" << line << "')";
    return line;
  }

  // Sends `signal` and waits for the end: the exit status, or -1 when the
  // signal ended it.
  int Stop(int signal = SIGTERM) {
    if (m_pid <= 0) return -1;
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// A device's RIL handle, written with the radio link's frames.
class FakeDevice {
 public:
  explicit FakeDevice(const std::string& socketPath) {
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to " << socketPath << ": " << std::strerror(errno);
    }
  }
  ~FakeDevice() { close(m_fd); }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  void SendBytes(const Bytes& bytes) {
    ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next frame (at most 20 s); std::nullopt at the end of the connection.
  std::optional<radio::FrameReader::Frame> Read() {
    for (;;) {
      if (std::optional<radio::FrameReader::Frame> frame = m_reader.Next()) return frame;
      pollfd pfd{m_fd, POLLIN, 0};
      std::uint8_t piece[4096];
      if (poll(&pfd, 1, kWaitMilliseconds) <= 0) {
        ADD_FAILURE() << "no frame came";
        return std::nullopt;
      }
      const ssize_t n = recv(m_fd, piece, sizeof piece, 0);
      if (n <= 0) return std::nullopt;
      m_reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    }
  }

  // The next frame as a line that is easy to compare, "closed" at the end of
  // the connection; a delivery's id is kept for Answer.
  std::string Next() {
    std::optional<radio::FrameReader::Frame> frame = Read();
    if (!frame) return "closed";
    switch (frame->kind) {
      case radio::Kind::kRegistered: {
        radio::StatusFrame f;
        if (radio::Decode(frame->payload, &f)) return "registered " + Hex32(static_cast<std::uint32_t>(f.hr));
        break;
      }
      case radio::Kind::kSubmitAck: {
        radio::SubmitAckFrame f;
        if (radio::Decode(frame->payload, &f)) {
          return "ack " + std::to_string(f.commandId) + " " + Hex32(static_cast<std::uint32_t>(f.hr));
        }
        break;
      }
      case radio::Kind::kSendResult: {
        radio::SendResultFrame f;
        if (radio::Decode(frame->payload, &f)) {
          return "result " + std::to_string(f.commandId) + " " + std::to_string(f.code) + " " + Hex32(f.word);
        }
        break;
      }
      case radio::Kind::kDeliver: {
        radio::DeliverFrame f;
        if (radio::Decode(frame->payload, &f)) {
          m_lastDelivery = f.deliveryId;
          return "deliver " + tpdu::FormatHex(f.tpdu);
        }
        break;
      }
      default: break;
    }
    return "unexpected frame";
  }

  // Registers; the answer's line.
  std::string Register(std::uint32_t classes = RIL_NCLASS_MESSAGE, std::uint32_t index = 1) {
    SendBytes(radio::Encode(radio::RegisterFrame{index, classes}));
    return Next();
  }

  void Submit(std::uint32_t commandId, std::string_view hex) {
    SendBytes(radio::Encode(radio::SubmitFrame{commandId, Hex(hex)}));
  }

  // Answers the last delivery read.
  void Answer(HRESULT hr = S_OK, const std::string& reason = "") {
    SendBytes(radio::Encode(radio::DeliveredFrame{m_lastDelivery, hr, reason}));
  }

  // Takes the next delivery: its TPDU's hex (or another frame's line).
  std::string Take(HRESULT hr = S_OK, const std::string& reason = "") {
    std::string line = Next();
    if (line.rfind("deliver ", 0) != 0) return line;
    Answer(hr, reason);
    return line.substr(8);
  }

 private:
  int m_fd = -1;
  radio::FrameReader m_reader;
  std::uint32_t m_lastDelivery = 0;
};

std::future<RunResult> RunToolAsync(std::vector<std::string> args) {
  return std::async(std::launch::async, [args] { return RunTool(args); });
}

class RadioCommandTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return m_device.Root() + "/run/radio.sock"; }
  std::string OutboxPath() const { return m_device.Root() + "/radio/outbox.jsonl"; }

  // Starts the network and waits until it listens.
  void Serve(const std::vector<std::string>& args = {}) {
    m_serve = std::make_unique<ServeProcess>(args);
    const std::string line = m_serve->FirstLine();
    EXPECT_EQ(line.rfind("radio: serving ", 0), 0u) << line;
  }

  testsupport::TempDevice m_device;
  std::unique_ptr<ServeProcess> m_serve;
};

// ---- serving ------------------------------------------------------------------------

TEST_F(RadioCommandTest, ServeAnnouncesItselfRefusesASecondAndRemovesItsSocket) {
  ServeProcess serve;
  EXPECT_EQ(serve.FirstLine(), "radio: serving +15555550100 at " + SocketPath() + "\n");
  const RunResult second = RunTool({"radio", "serve"});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out, "");
  // Linux tells which process holds the socket.
  EXPECT_EQ(second.err, "ostrid: the radio (pid " + std::to_string(serve.Pid()) +
                            ", ostrid) is already serving this device at " + SocketPath() + " (stop it first)\n");
  EXPECT_EQ(serve.Stop(SIGTERM), 0);
  EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);

  ServeProcess other({"--number", "4471234567", "--no-loopback"});
  EXPECT_EQ(other.FirstLine(), "radio: serving 4471234567 at " + SocketPath() + " (no loopback)\n");
  EXPECT_EQ(other.Stop(SIGINT), 0);
}

TEST_F(RadioCommandTest, LeftoverSocketOfADeadServerIsRemoved) {
  {
    ServeProcess dead;
    dead.FirstLine();
    EXPECT_EQ(dead.Stop(SIGKILL), -1);
  }
  ASSERT_EQ(access(SocketPath().c_str(), F_OK), 0);
  Serve();
  FakeDevice device(SocketPath());
  EXPECT_EQ(device.Register(), "registered 0x00000001");
}

TEST_F(RadioCommandTest, BadServeOptionsAreRefused) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"radio", "serve", "--number", "+1-555"},
       "ostrid: bad --number '+1-555' (digits, after + for an international number, such as +15555550100) "
       "(see ostrid radio --help)\n"},
      {{"radio", "serve", "--number"}, "ostrid: --number needs a number (see ostrid radio --help)\n"},
      {{"radio", "serve", "--loud"}, "ostrid: unexpected argument '--loud' (see ostrid radio --help)\n"},
      {{"radio"}, "ostrid: missing verb (see ostrid radio --help)\n"},
      {{"radio", "listen"}, "ostrid: unknown verb 'listen' (see ostrid radio --help)\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = RunTool(c.args);
    EXPECT_EQ(result.exitStatus, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
}

// ---- deliveries ---------------------------------------------------------------------------

// The parts of a message from +4471234567 at 2024-05-01T12:30:00Z begin so:
// first octet, TP-OA, TP-PID, TP-DCS, TP-SCTS.
std::string From4471(const char* firstOctet, const char* dcs) {
  return std::string(firstOctet) + "0A914417325476" + "00" + dcs + "42501021030000";
}

TEST_F(RadioCommandTest, BuiltDeliveriesHaveTheirExactOctets) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  const std::vector<std::string> kAt = {"--time", "2024-05-01T12:30:00Z"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> tpdus;
  } cases[] = {
      // GSM 7-bit from an international, a national and an alphanumeric sender.
      {{"--from", "+4471234567", "--text", "Hello"}, {From4471("04", "00") + "05C8329BFD06"}},
      {{"--from", "4471234567", "--text", "Hello"}, {"040AA1441732547600004250102103000005C8329BFD06"}},
      {{"--from", "Ostrid", "--text", "Hello"}, {"040BD0CF395D9E260300004250102103000005C8329BFD06"}},
      // The extension table's characters take an escape each.
      {{"--from", "+4471234567", "--text", "[1]"}, {From4471("04", "00") + "051B5E6CE303"}},
      // UCS-2 and 8-bit data.
      {{"--from", "+4471234567", "--text", "Hi\u20AC", "--ucs2"}, {From4471("04", "08") + "060048006920AC"}},
      // A text the GSM alphabet cannot carry goes as UCS-2 by itself.
      {{"--from", "+4471234567", "--text", "Hi\u2014"}, {From4471("04", "08") + "06004800692014"}},
      {{"--from", "+4471234567", "--text", "Hi", "--ucs2"}, {From4471("04", "08") + "0400480069"}},
      {{"--from", "+4471234567", "--hex", "0102ff"}, {From4471("04", "04") + "030102FF"}},
      // The port element, with its source port given and by default.
      {{"--from", "+4471234567", "--hex", "0102", "--port", "5000", "--src-port", "16000"},
       {From4471("44", "04") + "0906050413883E800102"}},
      {{"--from", "+4471234567", "--text", "Hi", "--port", "5000"}, {From4471("44", "00") + "0A06050413881388C834"}},
      // Parts share the text evenly; after a 6-octet header one fill bit.
      {{"--from", "+4471234567", "--text", "Hello world", "--parts", "2", "--ref", "7"},
       {From4471("44", "00") + "0D050003070201906536FB0D02", From4471("44", "00") + "0C050003070202EE6F399B0C"}},
      // Port and concatenation: a 12-octet header and two fill bits.
      {{"--from", "+4471234567", "--text", "Hi you", "--port", "5000", "--parts", "2"},
       {From4471("44", "00") + "110B050413881388000301020120D320",
        From4471("44", "00") + "110B0504138813880003010202E4DF75"}},
      // Neither an escape nor a surrogate pair is split from its character.
      {{"--from", "+4471234567", "--text", "[]", "--parts", "2"},
       {From4471("44", "00") + "09050003010201363C", From4471("44", "00") + "09050003010202363E"}},
      {{"--from", "+4471234567", "--text", "a\U0001F600b", "--ucs2", "--parts", "2"},
       {From4471("44", "08") + "0C0500030102010061D83DDE00", From4471("44", "08") + "080500030102020062"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"radio", "deliver"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), kAt.begin(), kAt.end());
    std::future<RunResult> run = RunToolAsync(args);
    for (const std::string& tpdu : c.tpdus) EXPECT_EQ(device.Take(), tpdu) << c.args[3];
    const RunResult result = run.get();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
  }
}

TEST_F(RadioCommandTest, TimeStampsCarryTheirZone) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  const struct {
    const char* time;
    const char* scts;
  } cases[] = {
      {"2024-05-01T12:30:00+02:00", "42501021030080"},
      {"2024-12-31T23:59:58-05:30", "4221133295852A"},
      {"1999-01-02T03:04:05+0100", "99102030405040"},
      {"2089-07-08T09:10:11+14", "98708090011165"},
  };
  for (const auto& c : cases) {
    std::future<RunResult> run = RunToolAsync(
        {"radio", "deliver", "--from", "+4471234567", "--text", "Hi", "--time", c.time});
    EXPECT_EQ(device.Take(), "040A9144173254760000" + std::string(c.scts) + "02C834") << c.time;
    EXPECT_EQ(run.get().exitStatus, 0) << c.time;
  }
}

TEST_F(RadioCommandTest, GivenPdusAreHandedOverAsTheyAre) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  const std::string first = From4471("44", "00") + "0D050003070201906536FB0D02";
  const std::string second = From4471("44", "00") + "0C050003070202EE6F399B0C";
  std::future<RunResult> run = RunToolAsync(
      {"radio", "deliver", "--pdu", "44 0a 91" + first.substr(6), "--pdu", second});
  EXPECT_EQ(device.Take(), first);
  EXPECT_EQ(device.Take(), second);
  EXPECT_EQ(run.get().exitStatus, 0);
}

TEST_F(RadioCommandTest, RefusedPduNamesItsFieldAndNeverReachesTheDevice) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  const std::string good = From4471("04", "00") + "02C834";
  const std::string longer = From4471("04", "00") + "0AC834";  // TP-UDL 10 septets, 2 octets of them
  const tpdu::Result<tpdu::Deliver> refusal = tpdu::DecodeDeliver(Hex(longer));
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().field, tpdu::Field::kTpUd);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--pdu", longer}, "ostrid: " + refusal.error().Message() + " (check the PDU)\n"},
      {{"--pdu", good, "--pdu", longer}, "ostrid: part 2: " + refusal.error().Message() + " (check the PDU)\n"},
      {{"--pdu", "040G"}, "ostrid: PDU: character 4 is not a hex digit (check the PDU)\n"},
      {{"--pdu", "040"}, "ostrid: PDU: hex digit 3 has no second digit (check the PDU)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"radio", "deliver"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
  }
  std::future<RunResult> run = RunToolAsync({"radio", "deliver", "--pdu", good});
  EXPECT_EQ(device.Take(), good);  // the first delivery the device sees
  EXPECT_EQ(run.get().exitStatus, 0);
}

TEST_F(RadioCommandTest, BadDeliverRequestsAreRefusedBeforeTheRadioIsAsked) {
  // No network runs: each of these is refused before it would be reached.
  const std::string kSee = " (see ostrid radio --help)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "ostrid: deliver needs --pdu HEX, or --from ADDR with --text T or --hex HEX" + kSee},
      {{"--from", "+1"}, "ostrid: deliver needs --text T or --hex HEX" + kSee},
      {{"--from", "+1", "--text", "a", "--hex", "01"}, "ostrid: --text and --hex exclude each other" + kSee},
      {{"--from", "+1", "--hex", "01", "--ucs2"}, "ostrid: --ucs2 goes with --text" + kSee},
      {{"--from", "+1", "--text", "a", "--src-port", "1"}, "ostrid: --src-port goes with --port" + kSee},
      {{"--from", "+1", "--text", "a", "--ref", "3"}, "ostrid: --ref goes with --parts N above 1" + kSee},
      {{"--pdu", "00", "--from", "+1"}, "ostrid: --pdu goes alone: the PDU holds the sender, time and payload" + kSee},
      {{"--from", "+1", "--text"}, "ostrid: --text needs a value" + kSee},
      {{"--from", "+1", "--text", "a", "--loud"}, "ostrid: unexpected argument '--loud'" + kSee},
      {{"--from", "+1", "--hex", "0"}, "ostrid: bad --hex: hex digit 1 has no second digit" + kSee},
      {{"--from", "+1", "--text", "a", "--port", "65536"}, "ostrid: bad --port '65536' (1 to 65535)" + kSee},
      {{"--from", "+1", "--text", "a", "--port", "0"}, "ostrid: bad --port '0' (1 to 65535)" + kSee},
      {{"--from", "+1", "--text", "a", "--port", "1", "--src-port", "x"},
       "ostrid: bad --src-port 'x' (1 to 65535)" + kSee},
      {{"--from", "+1", "--text", "a", "--parts", "0"}, "ostrid: bad --parts '0' (1 to 255)" + kSee},
      {{"--from", "+1", "--text", "ab", "--parts", "2", "--ref", "256"}, "ostrid: bad --ref '256' (0 to 255)" + kSee},
      {{"--from", "", "--text", "a"}, "ostrid: --from needs an address" + kSee},
      {{"--from", "+44 7123", "--text", "a"},
       "ostrid: --from '+44 7123' is no international number (digits only after +)" + kSee},
      {{"--from", "+123456789012345678901", "--text", "a"},
       "ostrid: --from '+123456789012345678901' has more than 20 digits" + kSee},
      {{"--from", "Ostrid Tools", "--text", "a"},
       "ostrid: --from 'Ostrid Tools' is longer than an alphanumeric sender may be (11 GSM characters)" + kSee},
      {{"--from", "Ostrid\u2014", "--text", "a"},
       "ostrid: --from 'Ostrid\u2014' holds a character the GSM 7-bit alphabet has not" + kSee},
      {{"--from", "+1", "--text", std::string(161, 'a')},
       "ostrid: the text does not fit in 1 SMS of 160 septets (use --parts 2)\n"},
      {{"--from", "+1", "--text", std::string(81, '[')},
       "ostrid: the text does not fit in 1 SMS of 160 septets (use --parts 2)\n"},
      {{"--from", "+1", "--text", std::string(307, 'a'), "--parts", "2"},
       "ostrid: the text does not fit in 2 parts of 153 septets (use --parts 3)\n"},
      {{"--from", "+1", "--text", std::string(71, 'a'), "--ucs2"},
       "ostrid: the text does not fit in 1 SMS of 140 octets (use --parts 2)\n"},
      {{"--from", "+1", "--hex", std::string(282, 'a')},
       "ostrid: the data does not fit in 1 SMS of 140 octets (use --parts 2)\n"},
      {{"--from", "+1", "--hex", std::string(268, 'a'), "--port", "9200"},
       "ostrid: the data does not fit in 1 SMS of 133 octets (use --parts 2)\n"},
      {{"--from", "+1", "--text", std::string(160 * 255, 'a'), "--parts", "255"},
       "ostrid: the text does not fit in 255 parts of 153 septets (it is too long even for 255 parts)\n"},
      {{"--from", "+1", "--text", "Hi", "--parts", "3"},
       "ostrid: --parts 3 needs the text to have at least 3 characters\n"},
      {{"--from", "+1", "--text", "a", "--time", "2024-05-01 12:00:00Z"},
       "ostrid: bad --time '2024-05-01 12:00:00Z' (ISO-8601 with a zone, such as 2024-05-01T12:30:00Z or "
       "2024-05-01T12:30:00+02:00)" +
           kSee},
      {{"--from", "+1", "--text", "a", "--time", "2024-05-01T12:00:00"},
       "ostrid: bad --time '2024-05-01T12:00:00' (it needs a zone: Z or +hh:mm)" + kSee},
      {{"--from", "+1", "--text", "a", "--time", "2024-05-01T12:00:00Z+1"},
       "ostrid: bad --time '2024-05-01T12:00:00Z+1' (nothing may follow the zone)" + kSee},
      {{"--from", "+1", "--text", "a", "--time", "2024-05-01T12:00:00+01:10"},
       "ostrid: bad --time '2024-05-01T12:00:00+01:10' (the zone must be whole quarter hours, at most 14:00)" + kSee},
      {{"--from", "+1", "--text", "a", "--time", "2024-05-01T12:00:00-14:15"},
       "ostrid: bad --time '2024-05-01T12:00:00-14:15' (the zone must be whole quarter hours, at most 14:00)" + kSee},
      {{"--from", "+1", "--text", "a", "--time", "2023-02-29T12:00:00Z"},
       "ostrid: bad --time '2023-02-29T12:00:00Z' (no such date or time)" + kSee},
      {{"--from", "+1", "--text", "a", "--time", "2024-05-01T24:00:00Z"},
       "ostrid: bad --time '2024-05-01T24:00:00Z' (no such date or time)" + kSee},
      {{"--from", "+1", "--text", "a"}, "ostrid: the radio is not running (start it with: ostrid radio serve)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"radio", "deliver"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(RadioCommandTest, DeliveryNeedsAMessageHandleAndReportsARefusal) {
  Serve();
  FakeDevice quiet(SocketPath());
  ASSERT_EQ(quiet.Register(0), "registered 0x00000001");
  RunResult result = RunTool({"radio", "deliver", "--from", "+1", "--text", "a"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "ostrid: no device is registered with the radio (is the daemon running?)\n");

  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  std::future<RunResult> run = RunToolAsync({"radio", "deliver", "--from", "+1", "--text", "a"});
  EXPECT_EQ(device.Next().rfind("deliver ", 0), 0u);
  device.Answer(E_INVALIDARG, "TP-UD: a header element runs past the header");
  result = run.get();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "ostrid: the device refused the SMS: TP-UD: a header element runs past the header "
            "(0x80070057)\n");
}

// A window of the daemon's class: to the tool, a daemon runs on the device.
class FakeDaemonWindow {
 public:
  FakeDaemonWindow() : m_window({}, {"window", "create", "--class", "OstridDaemon"}) {
    EXPECT_EQ(m_window.FirstLine().rfind("0x", 0), 0u);
  }

 private:
  ServeProcess m_window;
};

TEST_F(RadioCommandTest, BeforeTheDaemonRegistersDeliverySaysSo) {
  Serve();
  FakeDaemonWindow daemon;
  const RunResult early = RunTool({"radio", "deliver", "--from", "+1", "--text", "a"});
  EXPECT_EQ(early.exitStatus, 1);
  EXPECT_EQ(early.err,
            "ostrid: the daemon has not registered with the radio yet (wait for it with: ostrid daemon "
            "wait-registered)\n");
  FakeDevice quiet(SocketPath());
  ASSERT_EQ(quiet.Register(0), "registered 0x00000001");  // not for messages: still not registered
  const RunResult timedOut = RunTool({"daemon", "wait-registered", "--timeout", "0.1"});
  EXPECT_EQ(timedOut.exitStatus, 1);
  EXPECT_EQ(timedOut.err,
            "ostrid: timed out waiting for the daemon to register with the radio (the daemon runs but has no "
            "handle registered with the radio: see ostrid log)\n");
  const RunResult status = RunTool({"daemon", "status"});
  EXPECT_NE(status.out.find("\nradio: running at " + SocketPath() + ", daemon not registered\n"), std::string::npos)
      << status.out;
  const std::string json = RunTool({"daemon", "status", "--json"}).out;
  EXPECT_NE(json.find(R"("registered":false})"), std::string::npos) << json;

  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  const RunResult registered = RunTool({"daemon", "wait-registered", "--timeout", "5"});
  EXPECT_EQ(registered.exitStatus, 0) << registered.err;
  EXPECT_EQ(registered.out, "registered: radio at " + SocketPath() + "\n");
  EXPECT_NE(RunTool({"daemon", "status"}).out.find("\nradio: running at " + SocketPath() + ", daemon registered\n"),
            std::string::npos);
  EXPECT_NE(RunTool({"daemon", "status", "--json"})
                .out.find(R"("radio":{"running":true,"socket":)" + std::string("\"") + SocketPath() +
                          R"(","registered":true})"),
            std::string::npos);
}

TEST_F(RadioCommandTest, WaitRegisteredSaysWhatIsMissing) {
  const struct {
    bool bDaemon;
    bool bRadio;
    std::string why;
  } cases[] = {
      {false, false, "the daemon is not running: see ostrid daemon status"},
      {false, true, "the daemon is not running: see ostrid daemon status"},
      {true, false, "the radio is not running: start it with ostrid radio serve"},
  };
  for (const auto& c : cases) {
    std::optional<FakeDaemonWindow> daemon;
    if (c.bDaemon) daemon.emplace();
    if (c.bRadio) Serve();
    const RunResult result = RunTool({"daemon", "wait-registered", "--timeout", "0.05"});
    EXPECT_EQ(result.exitStatus, 1) << c.why;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ostrid: timed out waiting for the daemon to register with the radio (" + c.why + ")\n");
    m_serve.reset();
  }
  EXPECT_EQ(RunTool({"daemon", "wait-registered", "--timeout", "x"}).err,
            "ostrid: bad --timeout 'x' (see ostrid daemon --help)\n");
}

// ---- sends, the outbox and loopback -------------------------------------------------------------

// The lines, each with its newline.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Records and lines with each time ("2024-05-01T12:30:00Z") replaced by T,
// since it differs from run to run.
std::string WithoutTime(const std::string& text) {
  // UTC as stored, local time as shown ('s' is the offset's sign).
  const std::string shapes[] = {"dddd-dd-ddTdd:dd:ddZ", "dddd-dd-ddTdd:dd:ddsdd:dd"};
  auto timeAt = [&](std::size_t at) -> std::size_t {
    for (const std::string& shape : shapes) {
      if (at + shape.size() > text.size()) continue;
      bool bMatch = true;
      for (std::size_t i = 0; i < shape.size() && bMatch; ++i) {
        const char c = text[at + i];
        bMatch = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                 : shape[i] == 's' ? c == '+' || c == '-'
                                   : c == shape[i];
      }
      if (bMatch) return shape.size();
    }
    return 0;
  };
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t size = timeAt(i)) {
      shown += 'T';
      i += size;
    } else {
      shown += text[i++];
    }
  }
  return shown;
}

TEST_F(RadioCommandTest, SendsAreStoredAndListed) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(0), "registered 0x00000001");
  device.Submit(1, "01000A914417325476000002C834");                // "Hi" to +4471234567
  device.Submit(2, "01000AA1441732547600080400E90022");            // UCS-2 to a national number
  device.Submit(3, "41000A91441732547600040906050413880FA00102");  // 8-bit data with a port
  device.Submit(4, "01000A9144173254760000");                      // no TP-UDL: refused
  const std::vector<std::string> expected = {"ack 1 0x00000000",      "result 1 1 0x00000000", "ack 2 0x00000000",
                                             "result 2 1 0x00000001", "ack 3 0x00000000",      "result 3 1 0x00000002",
                                             "ack 4 0x80070057"};
  for (const std::string& line : expected) EXPECT_EQ(device.Next(), line);

  const std::string records = Joined({
      R"({"time":"T","mr":0,"to":"+4471234567","type":"international","pid":0,"dcs":0,"alphabet":"gsm7",)"
      R"("udh":"","text":"Hi","pdu":"01000A914417325476000002C834","result":"ok"})",
      R"({"time":"T","mr":1,"to":"4471234567","type":"national","pid":0,"dcs":8,"alphabet":"ucs2",)"
      R"("udh":"","text":"é\"","pdu":"01010AA1441732547600080400E90022","result":"ok"})",
      R"({"time":"T","mr":2,"to":"+4471234567","type":"international","pid":0,"dcs":4,"alphabet":"8bit",)"
      R"("udh":"050413880FA0","data":"0102","pdu":"41020A91441732547600040906050413880FA00102","result":"ok"})",
  });
  const std::string stored = testsupport::ReadFileBytes(OutboxPath());
  EXPECT_EQ(WithoutTime(stored), records);

  const RunResult json = RunTool({"radio", "sent", "--json"});
  EXPECT_EQ(json.exitStatus, 0);
  EXPECT_EQ(json.out, stored);
  const RunResult sent = RunTool({"radio", "sent"});
  EXPECT_EQ(sent.exitStatus, 0);
  EXPECT_EQ(WithoutTime(sent.out),
            "T mr=0 to=+4471234567 gsm7 text=\"Hi\"\n"
            "T mr=1 to=4471234567 ucs2 text=\"é\\\"\"\n"
            "T mr=2 to=+4471234567 8bit udh=050413880FA0 data=0102\n");
  EXPECT_EQ(sent.err, "");
}

TEST_F(RadioCommandTest, SentWorksWithoutTheRadioAndRefusesABadRecord) {
  for (const char* option : {"", "--json"}) {
    std::vector<std::string> args = {"radio", "sent"};
    if (*option) args.push_back(option);
    const RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out + result.err, "");
  }
  ASSERT_EQ(mkdir((m_device.Root() + "/radio").c_str(), 0700), 0);
  FILE* file = std::fopen(OutboxPath().c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(Joined({R"({"time":"T","pdu":"01000A914417325476000002C834"})", "not json"}).c_str(), file);
  std::fclose(file);
  const RunResult result = RunTool({"radio", "sent"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "T mr=0 to=+4471234567 gsm7 text=\"Hi\"\n");
  EXPECT_EQ(result.err, "ostrid: " + OutboxPath() + " line 2: not a JSON object\n");
  EXPECT_EQ(RunTool({"radio", "sent", "-x"}).err, "ostrid: unexpected argument '-x' (see ostrid radio --help)\n");
}

TEST_F(RadioCommandTest, SendToTheOwnNumberComesBack) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  device.Submit(1, "01000B915155550501F0000002C834");  // "Hi" to +15555550100
  EXPECT_EQ(device.Next(), "ack 1 0x00000000");
  EXPECT_EQ(device.Next(), "result 1 1 0x00000000");
  const std::string looped = device.Take();
  // From the own number, the same coding and user data, stamped now in UTC.
  ASSERT_EQ(looped.size(), 2 * 21u) << looped;
  EXPECT_EQ(looped.substr(0, 22), "040B915155550501F00000");
  EXPECT_EQ(looped.substr(34), "0002C834");
  const tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(Hex(looped));
  ASSERT_TRUE(deliver);
  EXPECT_EQ(deliver->serviceCentreTimeStamp.zoneQuarters, 0);
}

TEST_F(RadioCommandTest, WithoutLoopbackTheOwnNumberIsOnlyStored) {
  Serve({"--no-loopback"});
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  device.Submit(1, "01000B915155550501F0000002C834");
  EXPECT_EQ(device.Next(), "ack 1 0x00000000");
  EXPECT_EQ(device.Next(), "result 1 1 0x00000000");
  const std::string marker = From4471("04", "00") + "02C834";
  std::future<RunResult> run = RunToolAsync({"radio", "deliver", "--pdu", marker});
  EXPECT_EQ(device.Take(), marker);  // nothing came before it
  EXPECT_EQ(run.get().exitStatus, 0);
}

// ---- faults ---------------------------------------------------------------------------------------

int Fault(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"radio", "fault"};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult result = RunTool(args);
  EXPECT_EQ(result.out + result.err, "") << words[0];
  return result.exitStatus;
}

TEST_F(RadioCommandTest, RefusedRegistrationsEndTheirConnection) {
  Serve();
  ASSERT_EQ(Fault({"refuse-registrations", "2", "--code", "0x81000447"}), 0);
  for (int i = 0; i < 2; ++i) {
    FakeDevice refused(SocketPath());
    EXPECT_EQ(refused.Register(), "registered 0x81000447");
    EXPECT_EQ(refused.Next(), "closed");
  }
  ASSERT_EQ(Fault({"refuse-registrations", "1"}), 0);
  FakeDevice refused(SocketPath());
  EXPECT_EQ(refused.Register(), "registered 0x81000704");
  FakeDevice device(SocketPath());
  EXPECT_EQ(device.Register(), "registered 0x00000001");
}

TEST_F(RadioCommandTest, SendFaultsShapeTheAnswers) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(0), "registered 0x00000001");
  const char kHi[] = "01000A914417325476000002C834";
  const struct {
    std::vector<std::string> fault;
    std::vector<std::string> answers;  // to sends of command ids 1, 2, ...
  } cases[] = {
      {{"refuse-sends", "1", "--code", "0x81000448"},
       {"ack 1 0x81000448", "ack 2 0x00000000", "result 2 1 0x00000000"}},
      {{"refuse-sends", "1"}, {"ack 1 0x81000704"}},
      {{"fail-sends", "1", "--word", "0x81000448", "--skip", "1"},
       {"ack 1 0x00000000", "result 1 1 0x00000001", "ack 2 0x00000000", "result 2 3 0x81000448", "ack 3 0x00000000",
        "result 3 1 0x00000002"}},
      {{"delay-results", "20"}, {"ack 1 0x00000000", "result 1 1 0x00000003"}},
      {{"clear"}, {"ack 1 0x00000000", "result 1 1 0x00000004"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Fault(c.fault), 0) << c.fault[0];
    std::uint32_t command = 0;
    for (const std::string& answer : c.answers) {
      if (answer.rfind("ack ", 0) == 0) device.Submit(++command, kHi);
      EXPECT_EQ(device.Next(), answer) << c.fault[0];
    }
  }
  // Silent: accepted, never answered, until cleared.
  ASSERT_EQ(Fault({"silent"}), 0);
  device.Submit(10, kHi);
  EXPECT_EQ(device.Next(), "ack 10 0x00000000");
  ASSERT_EQ(Fault({"clear"}), 0);
  device.Submit(11, kHi);
  EXPECT_EQ(device.Next(), "ack 11 0x00000000");
  EXPECT_EQ(device.Next(), "result 11 1 0x00000005");
  // Every attempt is listed, those not taken marked; --ok lists the taken.
  const std::string hi = " to=+4471234567 gsm7 text=\"Hi\"";
  EXPECT_EQ(WithoutTime(RunTool({"radio", "sent"}).out),
            Joined({"T mr=0" + hi + " REFUSED code=0x81000448", "T mr=0" + hi,
                    "T mr=0" + hi + " REFUSED code=0x81000704", "T mr=1" + hi,
                    "T mr=0" + hi + " FAILED error=0x81000448", "T mr=2" + hi, "T mr=3" + hi, "T mr=4" + hi,
                    "T mr=0" + hi + " UNANSWERED", "T mr=5" + hi}));
  EXPECT_EQ(WithoutTime(RunTool({"radio", "sent", "--ok"}).out),
            Joined({"T mr=0" + hi, "T mr=1" + hi, "T mr=2" + hi, "T mr=3" + hi, "T mr=4" + hi, "T mr=5" + hi}));
  const std::string okJson = RunTool({"radio", "sent", "--json", "--ok"}).out;
  EXPECT_EQ(WithoutTime(okJson).find("failed"), std::string::npos);
  EXPECT_EQ(std::count(okJson.begin(), okJson.end(), '\n'), 6);
}

TEST_F(RadioCommandTest, SentShowsLocalTimeAndReadsOldRecordsAsTaken) {
  ASSERT_EQ(mkdir((m_device.Root() + "/radio").c_str(), 0700), 0);
  FILE* file = std::fopen(OutboxPath().c_str(), "w");
  ASSERT_NE(file, nullptr);
  const std::string record = R"({"time":"2024-06-01T12:00:00Z","pdu":"01000A914417325476000002C834")";
  std::fputs(Joined({record + "}", record + R"(,"result":"failed","error":"0x0000002A"})"}).c_str(), file);
  std::fclose(file);
  const std::string hi = " mr=0 to=+4471234567 gsm7 text=\"Hi\"";
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    const RunResult sent = testsupport::RunProgram(testsupport::ToolPath(), {"radio", "sent"}, {{"TZ", zone}});
    const RunResult ok = testsupport::RunProgram(testsupport::ToolPath(), {"radio", "sent", "--ok"}, {{"TZ", zone}});
    const std::string time = std::string(zone) == "UTC"             ? "2024-06-01T12:00:00+00:00"
                             : std::string(zone) == "Europe/Berlin" ? "2024-06-01T14:00:00+02:00"
                                                                    : "2024-06-01T08:00:00-04:00";
    EXPECT_EQ(sent.out, Joined({time + hi, time + hi + " FAILED error=0x0000002A"})) << zone;
    EXPECT_EQ(ok.out, time + hi + "\n") << zone;
  }
}

TEST_F(RadioCommandTest, BadFaultsAreRefusedWithOneLine) {
  const RunResult notRunning = RunTool({"radio", "fault", "clear"});
  EXPECT_EQ(notRunning.exitStatus, 1);
  EXPECT_EQ(notRunning.err, "ostrid: the radio is not running (start it with: ostrid radio serve)\n");
  Serve();
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "ostrid: missing fault (see ostrid radio --help)\n"},
      {{"bogus"},
       "ostrid: unknown fault 'bogus' (one of: refuse-registrations, refuse-sends, fail-sends, "
       "delay-results, silent, clear) (see ostrid radio --help)\n"},
      {{"fail-sends", "1"},
       "ostrid: fail-sends needs --word HEX (the radio's error word, such as 0x81000448) (see ostrid radio --help)\n"},
      {{"refuse-sends", "1", "--code", "5"},
       "ostrid: bad --code '5' (a failure HRESULT in hex, such as 0x81000704) (see ostrid radio --help)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"radio", "fault"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// ---- hostile connections --------------------------------------------------------------------------------

TEST_F(RadioCommandTest, BadInputClosesOnlyItsConnection) {
  Serve();
  FakeDevice device(SocketPath());
  ASSERT_EQ(device.Register(), "registered 0x00000001");
  Bytes oversized(radio::kFrameHeaderSize);
  coding::EncodeFixed32LE(oversized.data(), radio::kMaxPayload + 1);
  oversized[4] = static_cast<std::uint8_t>(radio::Kind::kSubmit);
  Bytes unknownKind = radio::Encode(radio::RegisterFrame{1, 0});
  unknownKind[4] = 99;
  Bytes shortRegister = radio::Encode(radio::RegisterFrame{1, 0});
  shortRegister[0] = 7;  // the payload's length, one short
  shortRegister.pop_back();
  const std::vector<std::vector<Bytes>> cases = {
      {oversized},
      {unknownKind},
      {shortRegister},
      {radio::Encode(radio::SubmitFrame{1, Hex("01000A914417325476000002C834")})},  // before registering
      {radio::Encode(radio::RegisterFrame{1, 0}), radio::Encode(radio::RegisterFrame{1, 0})},
      {radio::Encode(radio::RegisterFrame{1, 0}), simnet::Encode(simnet::ControlFaultFrame{"silent"})},
  };
  for (const std::vector<Bytes>& frames : cases) {
    FakeDevice hostile(SocketPath());
    for (const Bytes& frame : frames) hostile.SendBytes(frame);
    std::string line;
    do {
      line = hostile.Next();
    } while (line == "registered 0x00000001");
    EXPECT_EQ(line, "closed");
  }
  // The fault frame did not take: sends are answered; deliveries still arrive.
  device.Submit(1, "01000A914417325476000002C834");
  EXPECT_EQ(device.Next(), "ack 1 0x00000000");
  EXPECT_EQ(device.Next(), "result 1 1 0x00000000");
  std::future<RunResult> run = RunToolAsync(
      {"radio", "deliver", "--from", "+4471234567", "--text", "Hi", "--time", "2024-05-01T12:30:00Z"});
  EXPECT_EQ(device.Take(), From4471("04", "00") + "02C834");
  EXPECT_EQ(run.get().exitStatus, 0);
}

// ---- the device's own radio layer ---------------------------------------------------------------

// What a RIL handle's callbacks were given, as lines.
class RilEvents {
 public:
  static void Notify(DWORD code, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    std::string line = "notify " + Hex32(code);
    if (code == RIL_NOTIFY_MESSAGE && cbData == sizeof(RILMESSAGE)) {
      RILMESSAGE msg;
      std::memcpy(&msg, lpData, sizeof msg);
      // A 7-bit body: cchMsgLength septets, packed.
      const Bytes body(msg.rgbMsg, msg.rgbMsg + tpdu::BodyOctets(tpdu::BodyUnit::kSeptet, msg.cchMsgLength));
      line = "message from " + std::to_string(msg.raOrigAddress.dwType) + ":" +
             testsupport::ToUtf8(msg.raOrigAddress.wszAddress) + " " + tpdu::FormatHex(body);
    }
    reinterpret_cast<RilEvents*>(dwParam)->Add(line);
  }
  static void Result(DWORD code, HRESULT, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    DWORD word = 0;
    if (cbData >= sizeof word) std::memcpy(&word, lpData, sizeof word);
    reinterpret_cast<RilEvents*>(dwParam)->Add("result " + std::to_string(code) + " " + Hex32(word));
  }

  // The lines, once there are `count` of them (at most 20 s).
  std::vector<std::string> Lines(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_lines.size() >= count; })) {
      ADD_FAILURE() << "no callback " << count;
    }
    return m_lines;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
    m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

TEST_F(RadioCommandTest, TheRadioInterfaceLayerSendsAndReceivesThroughTheNetwork) {
  Serve();
  RilEvents events;
  HRIL handle = nullptr;
  ASSERT_EQ(RIL_Initialize(1, RilEvents::Result, RilEvents::Notify, RIL_NCLASS_MESSAGE,
                           reinterpret_cast<std::uintptr_t>(&events), &handle),
            S_OK);
  // "Hi" to the device's own number, as the daemon fills the record.
  RILMESSAGE msg{};
  msg.cbSize = sizeof msg;
  msg.dwType = RIL_MSGTYPE_OUT_SUBMIT;
  msg.raDestAddress.cbSize = sizeof msg.raDestAddress;
  msg.raDestAddress.dwType = RIL_ADDRTYPE_INTERNATIONAL;
  msg.raDestAddress.dwNumPlan = 1;
  const std::u16string own = u"15555550100";
  std::copy(own.begin(), own.end(), msg.raDestAddress.wszAddress);
  msg.rmdDataCoding.cbSize = sizeof msg.rmdDataCoding;
  msg.rmdDataCoding.dwAlphabet = RIL_DCSALPHABET_DEFAULT;
  msg.cchMsgLength = 2;
  msg.rgbMsg[0] = 0xC8;
  msg.rgbMsg[1] = 0x34;
  std::vector<std::uint8_t> block(RIL_SENDMSG_BLOCK_SIZE);
  const DWORD tag = RIL_SENDMSG_BLOCK_TAG;
  std::memcpy(block.data(), &tag, sizeof tag);
  std::memcpy(block.data() + sizeof tag, &msg, sizeof msg);
  EXPECT_GT(RIL_SendMsg(handle, block.data(), static_cast<DWORD>(block.size())), 0);
  const std::vector<std::string> lines = events.Lines(2);
  EXPECT_EQ(lines, (std::vector<std::string>{"result 1 0x00000000", "message from 1:15555550100 C834"}));

  const RunResult delivered = RunTool(
      {"radio", "deliver", "--from", "4471234567", "--text", "Yo", "--time", "2024-05-01T12:30:00Z"});
  EXPECT_EQ(delivered.exitStatus, 0) << delivered.err;
  EXPECT_EQ(events.Lines(3).back(), "message from 2:4471234567 D937");
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
  EXPECT_EQ(WithoutTime(RunTool({"radio", "sent"}).out), "T mr=0 to=+15555550100 gsm7 text=\"Hi\"\n");
}

TEST(RadioHelp, DescribesEveryVerb) {
  const RunResult result = RunTool({"radio", "--help"});
  EXPECT_EQ(result.exitStatus, 0);
  for (const char* verb : {"ostrid radio serve", "ostrid radio deliver", "ostrid radio sent", "ostrid radio fault",
                           "refuse-registrations", "delay-results"}) {
    EXPECT_NE(result.out.find(verb), std::string::npos) << verb;
  }
}

}  // namespace
