// A network of three devices served with its console, for tests that drive
// the console over HTTP or in a browser: `ostrid network serve --http
// 127.0.0.1:0` on a folder of the test's own, devices a, b, c joined as
// +15555550101..3, and the console's port and token read from its output.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace testsupport {

class ConsoleNetwork {
 public:
  ConsoleNetwork() {
    m_netDir = m_base.Root() + "/net";
    m_log = m_base.Root() + "/serve.log";
    m_serve = std::make_unique<BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" network serve --dir \"$1\" --http 127.0.0.1:0 2>&1", ToolPath(),
                                 m_netDir},
        m_log);
    EXPECT_TRUE(Eventually([&] { return ReadFileBytes(m_log).find("console: ") != std::string::npos; }));
    const std::string log = ReadFileBytes(m_log);
    const std::size_t at = log.find("console: http://127.0.0.1:");
    const std::size_t end = log.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << log;
      return;
    }
    m_address = log.substr(at + 9, end - at - 9);
    const std::size_t portAt = m_address.rfind(':') + 1;
    m_port = std::stoi(m_address.substr(portAt));
    m_token = m_address.substr(m_address.find("?token=") + 7);
    for (const char* name : {"a", "b", "c"}) {
      const std::string root = m_base.Root() + "/" + name;
      ::mkdir(root.c_str(), 0700);
      m_roots.push_back(root);
      EXPECT_EQ(RunTool({"network", "join", "--dir", m_netDir}, {{"OSTRID_DEVICE", root}}).exitStatus, 0);
    }
  }
  ~ConsoleNetwork() {
    if (m_serve) m_serve->Kill();
  }

  const std::string& NetDir() const { return m_netDir; }
  const std::string& Root(std::size_t i) const { return m_roots[i]; }
  std::string RadioSocket(std::size_t i) const { return m_roots[i] + "/run/radio.sock"; }
  int Port() const { return m_port; }
  const std::string& Token() const { return m_token; }
  // "http://127.0.0.1:PORT/?token=..."
  const std::string& Address() const { return m_address; }
  std::string Log() const { return ReadFileBytes(m_log); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  TempDevice m_base;
  std::string m_netDir;
  std::string m_log;
  std::string m_address;
  std::string m_token;
  int m_port = 0;
  std::vector<std::string> m_roots;
  std::unique_ptr<BackgroundProcess> m_serve;
};

}  // namespace testsupport
