// The modem simulator as a network's member (`ostrid modem simulate
// --network`), with the test as the TE on its terminal: a +CMT the TE
// refuses with AT+CNMA=2 stays with the network, which hands it over again
// (here when the simulator joins once more, and the modem stores it); one
// the TE acknowledges is delivered.
// ctest-label: modem
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/RawRil.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::BackgroundProcess;
using testsupport::Eventually;
using testsupport::RawRil;
using testsupport::ReadFileBytes;
using testsupport::RunTool;

// The tests pass substr(1) of this to SubmitTo, which is given the digits alone: 15555550199.
const std::string kModemNumber = "+15555550199";

// The TE's end of the simulator's terminal.
class Te {
 public:
  // O_NOCTTY keeps the simulator's terminal from becoming the test's controlling one. Raw mode
  // turns off echo and the translation of CR and LF, on which every "\r\n" match below depends. A
  // failed open leaves m_fd negative, which Open() reports.
  explicit Te(const std::string& link) : m_fd(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios tio;
    if (m_fd >= 0 && ::tcgetattr(m_fd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(m_fd, TCSANOW, &tio);
    }
  }
  ~Te() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor twice.
  Te(const Te&) = delete;
  Te& operator=(const Te&) = delete;
  bool Open() const { return m_fd >= 0; }

  // Sends `command` and returns what came until `until` (or 20 s passed).
  std::string Say(const std::string& command, const std::string& until = "\r\nOK\r\n") {
    // A command line ends with CR alone; the LF appears only in the answers.
    const std::string line = command + "\r";
    if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return Until(until);
  }
  // Returns the text through the marker and keeps what follows in m_read for the next call. With
  // "\r\n+CMT: ,5\r\nAB\r\n" buffered, asking for "\r\n+CMT: ," and then twice for "\r\n" yields
  // the header, "5\r\n" and "AB\r\n".
  std::string Until(const std::string& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t end = std::string::npos;
    // The buffer is searched before the clock is looked at, so text already read is found without
    // polling, and a marker in the last piece still counts.
    while ((end = m_read.find(until)) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char piece[512];
      const ssize_t n = ::read(m_fd, piece, sizeof piece);
      if (n > 0) m_read.append(piece, static_cast<std::size_t>(n));
    }
    // On a timeout the caller gets all that came, for its failure message, and the buffer starts
    // empty again.
    if (end == std::string::npos) return std::exchange(m_read, {});
    std::string got = m_read.substr(0, end + until.size());
    m_read.erase(0, end + until.size());
    return got;
  }

 private:
  int m_fd;
  std::string m_read;
};

using testsupport::SubmitTo;

class ModemMemberE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_netDir = m_base.Root() + "/net";
    const std::string serveLog = m_base.Root() + "/serve.log";
    m_serve = std::make_unique<BackgroundProcess>(testsupport::ToolPath(),
                                                  std::vector<std::string>{"network", "serve", "--dir", m_netDir},
                                                  serveLog);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(serveLog).find("network: serving") != std::string::npos; }));
    m_sender = m_base.Root() + "/sender";
    ::mkdir(m_sender.c_str(), 0700);
    ASSERT_EQ(RunTool({"network", "join", "--dir", m_netDir}, {{"OSTRID_DEVICE", m_sender}}).exitStatus, 0);
    m_link = m_outside.Path() + "/modem";
    StartSimulator("simulate.log");
  }

  // Each start needs a log name of its own: the wait looks for the simulator's first line, and one
  // left by an earlier run would end it too soon.
  void StartSimulator(const std::string& logName) {
    const std::string log = m_base.Root() + "/" + logName;
    m_simulator = std::make_unique<BackgroundProcess>(testsupport::ToolPath(),
                                                      std::vector<std::string>{"modem", "simulate", "--link", m_link,
                                                                               "--number", kModemNumber, "--network",
                                                                               m_netDir},
                                                      log);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(log).rfind("modem: simulating", 0) == 0; }))
        << ReadFileBytes(log);
  }

  std::string Messages() const { return RunTool({"network", "messages", "--dir", m_netDir, "--json"}).out; }

  // Members are destroyed in reverse order, so both process handles go before the folders their
  // processes use.
  testsupport::TempDevice m_base;
  testsupport::OutsideDir m_outside;
  std::string m_netDir;
  std::string m_sender;
  std::string m_link;
  std::unique_ptr<BackgroundProcess> m_serve;
  std::unique_ptr<BackgroundProcess> m_simulator;
};

TEST_F(ModemMemberE2eTest, ACmtTheTeRefusesStaysWithTheNetworkAndIsHandedOverAgain) {
  auto te = std::make_unique<Te>(m_link);
  ASSERT_TRUE(te->Open());
  // ATE0 stops the echo, so later answers can be compared whole. CSMS=1 makes the TE answer for
  // each +CMT, and the second 2 of CNMI routes new messages straight to it.
  for (const char* setup : {"ATE0", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"}) {
    EXPECT_NE(te->Say(setup).find("OK"), std::string::npos) << setup;
  }
  RawRil sender(m_sender + "/run/radio.sock");
  radio::SendResultFrame result;
  const Bytes submit = SubmitTo(kModemNumber.substr(1), {0xCA, 0xFE});
  ASSERT_EQ(sender.Submit(submit, &result), 0);
  // The TE has not answered yet, so this OK says only that the network accepted the message, not
  // that it was delivered.
  ASSERT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
  const std::string cmt = te->Until("\r\n+CMT: ,");
  ASSERT_NE(cmt.find("+CMT: ,"), std::string::npos) << cmt;
  te->Until("\r\n");  // the rest of the +CMT line
  const std::string pdu = te->Until("\r\n");
  ASSERT_NE(pdu.find("CAFE\r\n"), std::string::npos) << pdu;
  EXPECT_EQ(te->Say("AT+CNMA=2"), "\r\nOK\r\n");

  // Joined again, the modem takes it into its storage (no indications are
  // asked for yet); the TE finds it there.
  te.reset();
  // Ended before the new start, because the assignment in StartSimulator would create the second
  // process while the first still held the link and number.
  m_simulator.reset();
  StartSimulator("simulate-again.log");
  te = std::make_unique<Te>(m_link);
  ASSERT_TRUE(te->Open());
  EXPECT_NE(te->Say("ATE0").find("OK"), std::string::npos);
  std::string listed;
  // The message may arrive after the terminal is up, so the listing (4 means all messages) is
  // repeated until it shows.
  EXPECT_TRUE(Eventually([&] {
    listed = te->Say("AT+CMGL=4");
    return listed.find("CAFE\r\n") != std::string::npos;
  })) << listed;
  // Index 1, status 0: received unread. Listing a message marks it read, so this holds for the
  // first listing that shows it, the one where the loop stopped.
  EXPECT_NE(listed.find("\r\n+CMGL: 1,0,,"), std::string::npos) << listed;
  EXPECT_TRUE(Eventually([&] { return Messages().find("\"state\":\"delivered\"") != std::string::npos; }))
      << Messages();
}

TEST_F(ModemMemberE2eTest, ACmtTheTeAcknowledgesIsDelivered) {
  Te te(m_link);
  ASSERT_TRUE(te.Open());
  for (const char* setup : {"ATE0", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"}) {
    EXPECT_NE(te.Say(setup).find("OK"), std::string::npos) << setup;
  }
  RawRil sender(m_sender + "/run/radio.sock");
  radio::SendResultFrame result;
  ASSERT_EQ(sender.Submit(SubmitTo(kModemNumber.substr(1), {0x01}), &result), 0);
  const std::string cmt = te.Until("\r\n+CMT: ,");
  ASSERT_NE(cmt.find("+CMT: ,"), std::string::npos) << cmt;
  te.Until("\r\n");  // the rest of the +CMT line
  te.Until("\r\n");  // the PDU
  // The PDU had to be consumed first: Say returns everything before the OK as well, and leftovers
  // would break this exact comparison.
  EXPECT_EQ(te.Say("AT+CNMA"), "\r\nOK\r\n");
  EXPECT_TRUE(Eventually([&] { return Messages().find("\"state\":\"delivered\"") != std::string::npos; }))
      << Messages();
}

}  // namespace
