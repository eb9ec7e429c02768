// The network's console in a real browser: Debian's headless Chromium driven
// over its DevTools protocol on a pipe (--remote-debugging-pipe: commands on
// its fd 3, answers on its fd 4, each a JSON text ended by a NUL), no
// debugging port. The console of a network of three shows its members; its
// form sends a message that reaches B's RIL handle and shows in the live
// list; a message a member sends shows without a reload; a stream that is
// closed and opened again misses nothing. Each test saves a screenshot
// (build folder, browser-NAME.png). Skipped when chromium is not installed.
// ctest-label: browser
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/ConsoleFixture.h"
#include "tests/support/RawRil.h"

namespace {

using Json = nlohmann::json;

// Checks the console page by running scripts inside it while the tests play network members over
// raw RIL handles. Browser starts the child process and talks to it one command at a time: opening
// a page, evaluating a script and taking a picture all go through Call, which numbers each command
// and reads until the answer with that number comes. The fixture opens the page and waits until
// its stream is connected, so a test starts with a page ready for live updates. The tests then act
// on one side and poll the page's DOM for the effect, since rows arrive asynchronously.
constexpr const char* kChromium = "/usr/bin/chromium";

// Collects 6 bits per character and puts out a byte whenever 8 are there. "TWE=" gives 19, 22 and
// 4: after W there are 12 bits, so 'M' goes out and 4 stay; after E there are 10, so 'a' goes out
// and the last 2 are dropped as padding.
std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Skips '=' and line breaks, and also any other character outside the alphabet, without an
    // error.
    if (v < 0) continue;
    // Old bits are not cleared; they shift out at the top, which is well defined for unsigned, and
    // the mask below takes just the 8 bits wanted.
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// One headless Chromium and one page of it.
class Browser {
 public:
  explicit Browser(const std::string& profile) {
    int commands[2], answers[2];
    EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--remote-debugging-pipe",
                                     "--window-size=1200,1000",
                                     "--user-data-dir=" + profile};
    // Chromium refuses to start as root with its sandbox on, as happens in containers.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(commands[0], 3);
      ::dup2(answers[1], 4);
      // Keeps the browser's own messages out of the test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The pointers refer to the strings in args, which must stay unchanged until execv; the list
      // has to end with a null pointer.
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(kChromium, argv.data());
      ::_exit(127);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    // The parent keeps one end of each pipe. With its copy of the answers' write end closed, a
    // read returns 0 once the browser is gone instead of blocking.
    m_out = commands[1];
    m_in = answers[0];
  }
  ~Browser() {
    if (m_pid > 0) {
      // Not waited for: the browser may close the pipe without answering, and Call would record
      // that as a test failure.
      Call("Browser.close", Json::object(), false);
      // Gives the browser up to 100 x 50 ms = 5 s to exit by itself; the loop ends early once
      // waitpid has collected it.
      for (int i = 0; i < 100 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
    ::close(m_in);
  }

  // Opens `url` in a new page and attaches to it.
  void Open(const std::string& url) {
    Json target = Call("Target.createTarget", {{"url", url}});
    // With flatten, commands for the page travel on the same pipe and are told apart by a
    // sessionId at the top level of the message, which Call adds.
    Json attached = Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    m_session = attached["sessionId"].get<std::string>();
  }

  // The value of a JavaScript expression in the page (promises awaited).
  Json Eval(const std::string& expression) {
    Json result = Call("Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // A script that throws gives null, as does one whose value is undefined, so Until takes a page
    // that is not ready yet as "not true" and tries again.
    if (result.contains("exceptionDetails")) return Json();
    return result["result"].value("value", Json());
  }

  // Waits (at most 20 s) until `expression` is true.
  bool Until(const std::string& expression) {
    // Only the boolean true counts; an expression that yields an element or a number has to be
    // turned into one, for example with !!.
    return testsupport::Eventually([&] { return Eval(expression) == Json(true); });
  }

  // The picture comes as base64 text in "data"; a relative path is resolved against the test's
  // working directory.
  void Screenshot(const std::string& path) {
    Json shot = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
    std::ofstream(path, std::ios::binary) << Base64Decode(shot.value("data", ""));
  }

  // Sends a command and waits for its answer's result (events are passed
  // over).
  Json Call(const std::string& method, const Json& params, bool bWait = true) {
    Json message{{"id", ++m_id}, {"method", method}, {"params", params}};
    // Target commands and Browser.close are meant for the browser itself; the others need the
    // page's session once Open has set it.
    if (!m_session.empty() && method.rfind("Target.", 0) != 0 && method != "Browser.close") {
      message["sessionId"] = m_session;
    }
    // The NUL is added as a char so that it counts in size(); a "\0" literal would add nothing and
    // the browser would wait for the end of the command.
    const std::string text = message.dump() + '\0';
    if (::write(m_out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Json();
    if (!bWait) return Json();
    for (;;) {
      // One read may bring part of an answer or several messages, so the text is cut at each NUL
      // and the rest stays in m_buffer for the next turn or the next call.
      const std::size_t end = m_buffer.find('\0');
      if (end == std::string::npos) {
        char piece[65536];
        const ssize_t n = ::read(m_in, piece, sizeof piece);
        if (n <= 0) {
          ADD_FAILURE() << "the browser went away during " << method;
          return Json();
        }
        m_buffer.append(piece, static_cast<std::size_t>(n));
        continue;
      }
      // Parsing without exceptions turns malformed text into a value that is not an object, which
      // is then passed over.
      Json answer = Json::parse(m_buffer.substr(0, end), nullptr, false);
      m_buffer.erase(0, end + 1);
      // Events carry no id and read as 0, which never matches because ids start at 1; a late
      // answer to an earlier command does not match either.
      if (answer.is_object() && answer.value("id", 0) == m_id) {
        EXPECT_FALSE(answer.contains("error")) << method << ": " << answer.dump();
        return answer.value("result", Json::object());
      }
    }
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  int m_id = 0;
  // Empty until Open has attached to a page.
  std::string m_session;
  std::string m_buffer;
};

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "chromium is not installed (scripts_common.sh: ostrid_install_browser installs it)";
    }
    m_browser = std::make_unique<Browser>(m_profile.Root() + "/profile");
    m_browser->Open(m_net.Address());
    // The page builds its table by script, so the three rows are waited for, not read once.
    ASSERT_TRUE(m_browser->Until("document.querySelectorAll('#members tbody tr').length === 3"));
    // "not connected" also contains "connected", hence the second condition.
    ASSERT_TRUE(
        m_browser->Until("document.getElementById('stream-state').textContent.includes('connected') && "
                         "!document.getElementById('stream-state').textContent.includes('not')"));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is no browser.
    if (!m_browser) return;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_browser->Screenshot("browser-" + name + ".png");
  }

  std::size_t Rows() {
    return m_browser->Eval("document.querySelectorAll('#messages tbody tr').length").get<std::size_t>();
  }

  // Members are destroyed in reverse order: the browser ends first, while its profile folder and
  // the network it is connected to still exist.
  testsupport::ConsoleNetwork m_net;
  testsupport::TempDevice m_profile;
  std::unique_ptr<Browser> m_browser;
};

TEST_F(ConsoleBrowserTest, TheFormSendsToBsListenerAndTheListShowsIt) {
  // Registered before the form is sent, so that the message is delivered at once and does not wait
  // for the member.
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  EXPECT_EQ(m_browser->Eval("[...document.querySelectorAll('#members tbody tr')].map(r => r.dataset.number).join()"),
            "+15555550101,+15555550102,+15555550103");
  m_browser->Eval(R"(
    document.getElementById('send-from').value = '+4479460001';
    document.getElementById('send-to').value = '+15555550102';
    document.getElementById('send-body').value = 'Hello from the console';
    document.getElementById('send-port').value = '16000';
    document.getElementById('send-button').click(); true)");
  const auto sent = std::chrono::steady_clock::now();
  radio::DeliverFrame deliver = b.Delivered();
  // Reports the delivery under the same deliveryId before the row is expected to turn delivered.
  b.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, 0, ""}));
  tpdu::Result<tpdu::Deliver> got = tpdu::DecodeDeliver(deliver.tpdu);
  ASSERT_TRUE(got.has_value());
  // The plus sign is not among the digits; a TPDU carries it as the international type of number.
  EXPECT_EQ(got->originatingAddress.digits, "4479460001");
  // Element 05 with 4 octets holds the destination and source ports: 0x3E80 = 62 x 256 + 128 =
  // 16000, so the form's single port is used for both.
  EXPECT_EQ(*got->userData.header, (coding::Bytes{0x05, 0x04, 0x3E, 0x80, 0x3E, 0x80}));
  ASSERT_TRUE(m_browser->Until("!!document.querySelector('#messages tbody tr[data-state=delivered]')"));
  std::printf("the message showed in the list %lld ms after the form was sent\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
                      .count()));
  EXPECT_TRUE(
      m_browser->Until("document.getElementById('send-result').textContent === "
                       "'Sent 1 part(s) to +15555550102'"));
  // Its detail, decoded beside the hex.
  m_browser->Eval("document.querySelector('#messages tbody tr').click(); true");
  EXPECT_TRUE(
      m_browser->Until("document.getElementById('detail-fields').textContent.includes("
                       "'destination 16000, source 16000')"));
  EXPECT_TRUE(m_browser->Until("document.getElementById('detail-hex').textContent.length > 20"));
}

TEST_F(ConsoleBrowserTest, AMembersSendShowsWithoutAReload) {
  testsupport::RawRil a(m_net.RadioSocket(0), 0);
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  // A reload would replace the window object and lose this mark, which is read again below.
  m_browser->Eval("window.loadedOnce = true; true");
  tpdu::Submit submit;
  submit.destinationAddress = {tpdu::TypeOfNumber::kInternational,
                               tpdu::NumberingPlan::kIsdnTelephone,
                               "15555550102",
                               {}};
  submit.dataCodingScheme = 0x04;
  // Both ports are 0x1388 = 19 x 256 + 136 = 5000, the numbers expected in the row below.
  submit.userData.header = coding::Bytes{0x05, 0x04, 0x13, 0x88, 0x13, 0x88};
  submit.userData.body = {0x01, 0x02};
  submit.userData.bodyLength = 2;
  radio::SendResultFrame result;
  ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
  b.Delivered();
  submit.destinationAddress.digits = "15555550103";  // no handle there: it waits
  ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
  // Both rows must be there first, because the checks below read the page once without retrying.
  ASSERT_TRUE(m_browser->Until("document.querySelectorAll('#messages tbody tr').length === 2"));
  EXPECT_EQ(m_browser->Eval("window.loadedOnce === true"), Json(true));  // the same page
  EXPECT_EQ(m_browser->Eval("document.querySelector('#messages tbody tr[data-id=\"2\"] td.state').textContent"),
            "waiting: the member is not registered");
  // cells counts from 0, so this is the fifth column.
  EXPECT_EQ(m_browser->Eval("document.querySelector('#messages tbody tr[data-id=\"1\"]').cells[4].textContent"),
            "5000 \u2190 5000");
}

TEST_F(ConsoleBrowserTest, AReconnectedStreamMissesNothing) {
  testsupport::RawRil a(m_net.RadioSocket(0), 0);
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  tpdu::Submit submit;
  submit.destinationAddress = {tpdu::TypeOfNumber::kInternational,
                               tpdu::NumberingPlan::kIsdnTelephone,
                               "15555550102",
                               {}};
  submit.dataCodingScheme = 0x04;
  submit.userData.body = {0x01};
  submit.userData.bodyLength = 1;
  radio::SendResultFrame result;
  ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
  b.Delivered();
  ASSERT_TRUE(m_browser->Until("document.querySelectorAll('#messages tbody tr').length === 1"));
  m_browser->Eval("ostridConsole.disconnect(); true");
  // Each message is taken from B before the next is sent, so all five have gone through the
  // network before the rows are counted.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
    b.Delivered();
  }
  EXPECT_EQ(Rows(), 1u);  // nothing comes while the stream is closed
  m_browser->Eval("ostridConsole.reconnect(); true");
  // The 1 row from before plus the 5 sent while the stream was closed.
  ASSERT_TRUE(m_browser->Until("document.querySelectorAll('#messages tbody tr').length === 6"));
  // The exact list of ids also shows that the first message was not added twice and that the order
  // is kept.
  EXPECT_EQ(m_browser->Eval("[...document.querySelectorAll('#messages tbody tr')].map(r => r.dataset.id).join()"),
            "1,2,3,4,5,6");
}

}  // namespace
