// The listener commands of an IPC connection (open and close, connection type
// 2) as they meet the rest of the daemon: the ports they accept, and that
// their ERROR lines are written with the listener registry free for other
// connections and the receiving side.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "core/TraceLog.h"
#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"
#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"

namespace {

using testsupport::TestWindow;
using Bytes = std::vector<BYTE>;

Bytes Le32(std::uint32_t value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

Bytes Request(std::initializer_list<BYTE> head, std::initializer_list<std::uint32_t> args) {
  Bytes bytes(head);
  for (std::uint32_t arg : args) {
    Bytes le = Le32(arg);
    bytes.insert(bytes.end(), le.begin(), le.end());
  }
  return bytes;
}

Bytes OpenRequest(INT nPort, DWORD dwWindow) {
  return Request({0x02, 0x01}, {static_cast<std::uint32_t>(nPort), dwWindow});
}
Bytes CloseRequest(INT nPort) { return Request({0x02, 0x02}, {static_cast<std::uint32_t>(nPort)}); }

const Bytes kOk = {0x00, 0x00, 0x00, 0x00};
const Bytes kNotFound = {0x02, 0x00, 0x07, 0x80};

class ListenerCommandsTest : public ::testing::Test {
 protected:
  // Processes every packet of `request` and returns all reply bytes.
  Bytes Exchange(const Bytes& request) {
    ByteArray in(request.data(), static_cast<int>(request.size()));
    GeneralByteArrayInputStream input(in);
    ByteArray out;
    GeneralByteArrayOutputStream output(out);
    while (m_processor.ProcessPacket(input, output)) {
    }
    return out.Bytes();
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  MsgStore m_store;
  ListenerRegistry m_registry;
  DaemonIpcPacketProcessor m_processor{m_registry, m_store};
};

TEST_F(ListenerCommandsTest, OpenAcceptsOnlyPortsFrom0To65535) {
  TestWindow window;
  for (INT nPort : {0, 65535}) {
    EXPECT_EQ(Exchange(OpenRequest(nPort, window.Number())), kOk) << nPort;
    ASSERT_NE(m_registry.FindListenerByPort(nPort), nullptr) << nPort;
  }
  for (INT nPort : {-1, 65536, INT_MIN, INT_MAX}) {
    m_log.Clear();
    EXPECT_EQ(Exchange(OpenRequest(nPort, window.Number())), kNotFound) << nPort;
    EXPECT_EQ(m_registry.FindListenerByPort(nPort), nullptr) << nPort;
    std::string strLine = "[ERROR][DaemonIpcPacketProcessor::HandleSms]nPort=";
    strLine += std::to_string(nPort);
    strLine += " is out of range [0, 65535], ERROR_FILE_NOT_FOUND\n";
    EXPECT_EQ(m_log.Text(), strLine);
    EXPECT_EQ(Exchange(CloseRequest(nPort)), kNotFound) << nPort;
  }
}

// A sink that, while it writes a line, checks from another thread whether the
// listener registry can be taken.
class RegistryProbeSink final : public TraceSink {
 public:
  explicit RegistryProbeSink(ListenerRegistry& registry) : m_registry(registry) {}
  void Write(const WCHAR*, int) override {
    std::thread probe([this] {
      if (m_registry.TryLock()) {
        m_registry.Unlock();
        m_bFree = true;
      }
    });
    probe.join();
    m_bWritten = true;
  }
  void Flush() override {}

  bool m_bWritten = false;
  bool m_bFree = false;

 private:
  ListenerRegistry& m_registry;
};

struct FailingCommand {
  const char* pszName;
  bool bHoldPort;  // a live listener holds port 5000 first
  Bytes (*request)(DWORD dwWindow);
  Bytes reply;
};

class ListenerCommandsLog : public ListenerCommandsTest, public ::testing::WithParamInterface<FailingCommand> {};

TEST_P(ListenerCommandsLog, TheErrorLineIsWrittenWithTheRegistryFree) {
  TestWindow window;
  if (GetParam().bHoldPort) {
    ASSERT_EQ(Exchange(OpenRequest(5000, window.Number())), kOk);
  }
  RegistryProbeSink sink(m_registry);
  TraceSink* pPrevious = TraceLog_SetSink(&sink);
  Bytes reply = Exchange(GetParam().request(window.Number()));
  TraceLog_SetSink(pPrevious);
  EXPECT_EQ(reply, GetParam().reply);
  EXPECT_TRUE(sink.m_bWritten);
  EXPECT_TRUE(sink.m_bFree) << "the registry was held while the line was written: " << m_log.Text();
}

INSTANTIATE_TEST_SUITE_P(Commands, ListenerCommandsLog,
                         ::testing::Values(FailingCommand{"OpenOfALivePort", true,
                                                          [](DWORD dwWindow) { return OpenRequest(5000, dwWindow); },
                                                          Bytes{0xB7, 0x00, 0x07, 0x80}},
                                           FailingCommand{"CloseOfAnUnknownPort", false,
                                                          [](DWORD) { return CloseRequest(5000); }, kNotFound}),
                         [](const ::testing::TestParamInfo<FailingCommand>& info) {
                           return std::string(info.param.pszName);
                         });

}  // namespace
