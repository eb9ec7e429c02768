// The device the test kit's end-to-end tests run against: a fresh device
// root, `ostrid radio serve` as its network, and a real ostrid-daemon that
// keeps messages for ports without a listener for the test kit (RunWmaTck
// 1) and has registered with the network. Also the test kit's raw requests.
//
// Contract: as in TestSupport.h, failures are reported through GoogleTest;
// TestKitDeviceTest's SetUp stops the test at the first step that fails.
// Header-only: the daemon's and the tool's paths are known to the test
// programs only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// The number `ostrid radio serve` (and the modem simulator) answers as.
inline const std::string kRadioNumber = "+15555550100";

// A test-kit request: 08, the command, then the address as a big-endian
// counted string, then `tail`.
inline std::vector<std::uint8_t> TestKitRequest(std::uint8_t cCommand, const std::string& address,
                                                const std::vector<std::uint8_t>& tail = {}) {
  std::vector<std::uint8_t> bytes{8, cCommand};
  const auto n = static_cast<std::uint32_t>(address.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
  bytes.insert(bytes.end(), address.begin(), address.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// The logging settings and RunWmaTck 1: messages for ports without a
// listener are kept for the test kit.
inline DaemonOptions TestKitDaemon() {
  DaemonOptions options;
  options.settings.push_back({"RunWmaTck", std::uint32_t{1}});
  return options;
}

#ifdef OSTRID_TOOL_PATH
// The fixture: SetUp starts the network (its output in serve.out under the
// device root), then the daemon, and waits until the daemon registered with
// the network; TearDown expects the daemon to stop with status 0.
class TestKitDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string servePath = m_device.Root() + "/serve.out";
    m_radio = std::make_unique<BackgroundProcess>(ToolPath(), std::vector<std::string>{"radio", "serve"}, servePath);
    ASSERT_TRUE(Eventually(
        [&] { return RunProgram("/bin/cat", {servePath}).out.rfind("radio: serving " + kRadioNumber, 0) == 0; }));
    ASSERT_TRUE(m_daemon.StartAndWait());
    ASSERT_TRUE(WaitForRadioRegistration());
  }
  void TearDown() override { EXPECT_EQ(m_daemon.Stop().exitStatus, 0); }

  TempDevice m_device;
  std::unique_ptr<BackgroundProcess> m_radio;
  DaemonProcess m_daemon{m_device, TestKitDaemon()};
};
#endif

}  // namespace testsupport
