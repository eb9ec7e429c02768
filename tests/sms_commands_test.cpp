// The SMS commands of an IPC connection (connection type 2) and the packet
// reader, over in-memory streams and socket pairs: exact request and reply
// bytes, the log lines, and what a connection that fails leaves behind.
// ctest-label: concurrent
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/IpcProtocol.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "tests/support/PieceStreams.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"
#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"
#include "utils/SocketInputStream.h"
#include "utils/SocketOutputStream.h"

namespace {

using testsupport::TestWindow;
using Bytes = std::vector<BYTE>;

Bytes Le32(std::uint32_t value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

Bytes Le64(std::uint64_t value) {
  Bytes bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
  return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes OpenRequest(INT nPort, DWORD dwWindow) { return Cat({{0x02, 0x01}, Le32(nPort), Le32(dwWindow)}); }
Bytes CloseRequest(INT nPort) { return Cat({{0x02, 0x02}, Le32(nPort)}); }
Bytes ReadRequest(INT nPort) { return Cat({{0x02, 0x03}, Le32(nPort)}); }
Bytes FindTimeRequest(LONGLONG ll) { return Cat({{0x02, 0x04}, Le64(ll)}); }
Bytes FindPortRequest(INT nPort) { return Cat({{0x02, 0x05}, Le32(nPort)}); }
Bytes RecordedRequest(LONGLONG ll) { return Cat({{0x02, 0x06}, Le64(ll)}); }

const Bytes kOk = {0x00, 0x00, 0x00, 0x00};
const Bytes kAlreadyExists = {0xB7, 0x00, 0x07, 0x80};
const Bytes kNotFound = {0x02, 0x00, 0x07, 0x80};
const Bytes kNotImpl = {0x01, 0x40, 0x00, 0x80};
const Bytes kMinusOne = {0xFF, 0xFF, 0xFF, 0xFF};

constexpr LONGLONG kJune2009 = 1243814400000LL;

// An output stream that takes nothing: a peer that is gone.
class DeadOutput : public IOutputStream {
 public:
  int Write(const void*, int) override {
    ++m_nWrites;
    return 0;
  }
  int WriteByte(BYTE) override { return 0; }
  int m_nWrites = 0;
};

class SmsCommandsTest : public ::testing::Test {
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

  void StoreMsg(std::unique_ptr<SmsMsg> pMsg) {
    bool bComplete = false;
    ASSERT_GE(m_store.AddMsg(pMsg, bComplete), 0);
  }

  static std::unique_ptr<SmsMsg> Hi(INT nPort = 5000, LONGLONG llTimestamp = kJune2009) {
    auto pMsg = std::make_unique<SmsMsg>();
    pMsg->m_nDstPort = nPort;
    pMsg->m_strAddress = u"+4471234567";
    pMsg->m_strText = u"Hi";
    pMsg->m_llTimestamp = llTimestamp;
    return pMsg;
  }

  static Bytes HiReply() {
    return Cat({kOk,
                Le32(17),
                Text("sms://+4471234567"),
                {0x00},
                {0x00, 0x90, 0x1D, 0x99, 0x21, 0x01, 0x00, 0x00},
                Le32(2),
                Text("Hi")});
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  MsgStore m_store;
  ListenerRegistry m_registry;
  DaemonIpcPacketProcessor m_processor{m_registry, m_store};
};

TEST_F(SmsCommandsTest, OpenWithALiveWindowRegistersTheListener) {
  TestWindow window;
  EXPECT_EQ(Exchange(OpenRequest(5000, window.Number())), kOk);
  SmsListener* pListener = m_registry.FindListenerByPort(5000);
  ASSERT_NE(pListener, nullptr);
  EXPECT_EQ(pListener->m_hVmWnd, window.Get());
}

TEST_F(SmsCommandsTest, OpenOfAPortHeldByALiveWindowIsRefusedUntilTheWindowGoes) {
  TestWindow window;
  StoreMsg(Hi(6000));
  ASSERT_EQ(Exchange(OpenRequest(5000, window.Number())), kOk);
  SmsListener* pFirst = m_registry.FindListenerByPort(5000);
  StoreMsg(Hi());
  m_log.Clear();

  EXPECT_EQ(Exchange(OpenRequest(5000, window.Number())), kAlreadyExists);
  char szLine[128];
  std::snprintf(szLine, sizeof szLine,
                "[ERROR][DaemonIpcPacketProcessor::HandleSms]The opener of pListener(%08X) is still alive, "
                "ERROR_ALREADY_EXISTS\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pFirst)));
  EXPECT_EQ(m_log.Count(szLine), 1u) << m_log.Text();
  EXPECT_EQ(m_registry.FindListenerByPort(5000), pFirst);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 1);

  window.Destroy();
  TestWindow second;
  EXPECT_EQ(Exchange(OpenRequest(5000, second.Number())), kOk);
  ASSERT_NE(m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_EQ(m_registry.FindListenerByPort(5000)->m_hVmWnd, second.Get());
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(6000), 0);
}

TEST_F(SmsCommandsTest, ConcurrentOpensOfOnePortLetExactlyOneSucceed) {
  TestWindow window;
  constexpr int kThreads = 8;
  std::atomic<int> nOk{0};
  std::atomic<int> nRefused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      Bytes reply = Exchange(OpenRequest(5000, window.Number()));
      if (reply == kOk) ++nOk;
      if (reply == kAlreadyExists) ++nRefused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nOk, 1);
  EXPECT_EQ(nRefused, kThreads - 1);
}

TEST_F(SmsCommandsTest, CloseRemovesTheListenerAndItsMessages) {
  TestWindow window;
  ASSERT_EQ(Exchange(OpenRequest(5000, window.Number())), kOk);
  StoreMsg(Hi());
  EXPECT_EQ(Exchange(CloseRequest(5000)), kOk);
  EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
  EXPECT_EQ(Exchange(OpenRequest(5000, window.Number())), kOk);
}

TEST_F(SmsCommandsTest, CloseOfAPortWithoutListenerAnswersNotFound) {
  EXPECT_EQ(Exchange(CloseRequest(5000)), kNotFound);
  EXPECT_EQ(m_log.Count("[ERROR][DaemonIpcPacketProcessor::HandleSms]failed to find Sms Listener\n"), 1u);
}

TEST_F(SmsCommandsTest, ReadSendsTheMessageAndRemovesIt) {
  StoreMsg(Hi());
  EXPECT_EQ(Exchange(ReadRequest(5000)), HiReply());
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
  m_log.Clear();
  EXPECT_EQ(Exchange(ReadRequest(5000)), kNotFound);
  EXPECT_EQ(m_log.Count("[ERROR][DaemonIpcPacketProcessor::HandleSms]FindSmsMsgByDstPort(nLocalPort=5000) failed\n"),
            1u);
}

TEST_F(SmsCommandsTest, ReadTakesTheLowestSlotNotTheOldestMessage) {
  for (int i = 0; i < 4; ++i) StoreMsg(Hi(6000, i));
  m_store.RemoveMsg(3);
  StoreMsg(Hi(5000, 1));  // the older one, slot 3
  m_store.RemoveMsg(1);
  StoreMsg(Hi(5000, 2));  // the newer one, slot 1
  Bytes reply = Exchange(Cat({ReadRequest(5000), ReadRequest(5000)}));
  Bytes first = Cat({kOk, Le32(17), Text("sms://+4471234567"), {0x00}, Le64(2), Le32(2), Text("Hi")});
  Bytes second = Cat({kOk, Le32(17), Text("sms://+4471234567"), {0x00}, Le64(1), Le32(2), Text("Hi")});
  EXPECT_EQ(reply, Cat({first, second}));
}

TEST_F(SmsCommandsTest, ConcurrentReadersGetEachMessageExactlyOnce) {
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) StoreMsg(Hi(5000, i));
  constexpr int kThreads = 8;
  std::vector<std::vector<LONGLONG>> read(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        Bytes reply = Exchange(ReadRequest(5000));
        if (reply == kNotFound) return;
        ASSERT_EQ(reply.size(), HiReply().size());
        ipc::ReadSmsMsgReply decoded;
        ASSERT_EQ(ipc::DecodeReadSmsMsgReply(reply, &decoded), ipc::DecodeStatus::kOk);
        ASSERT_EQ(decoded.m_hr, ipc::kHrOk);
        read[static_cast<std::size_t>(t)].push_back(decoded.m_msg.m_llTimestamp);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<LONGLONG> all;
  for (const auto& one : read) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  std::vector<LONGLONG> expected(kMessages);
  for (int i = 0; i < kMessages; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(all, expected);
}

TEST_F(SmsCommandsTest, ReadOfBinaryAndEmptyMessages) {
  auto pBinary = Hi();
  pBinary->m_bIsBinary = true;
  Bytes data = {0x00, 0xFF, 0x48};
  pBinary->m_binData = ByteArray(data.data(), 3);
  StoreMsg(std::move(pBinary));
  auto pEmpty = Hi(6000, 0);
  pEmpty->m_strText.clear();
  pEmpty->m_strAddress.clear();
  StoreMsg(std::move(pEmpty));

  EXPECT_EQ(Exchange(ReadRequest(5000)),
            Cat({kOk, Le32(17), Text("sms://+4471234567"), {0x01}, Le64(kJune2009), Le32(3), data}));
  EXPECT_EQ(Exchange(ReadRequest(6000)), Cat({kOk, Le32(6), Text("sms://"), {0x00}, Le64(0), Le32(0)}));
}

TEST_F(SmsCommandsTest, ReadSendsTheSenderAndTextAsUtf8) {
  auto pMsg = Hi();
  pMsg->m_strAddress = u"B\u00e4nk";
  pMsg->m_strText = u"\u20ac5\u0000hidden";
  StoreMsg(std::move(pMsg));
  EXPECT_EQ(Exchange(ReadRequest(5000)), Cat({kOk,
                                              Le32(11),
                                              Text("sms://B\xc3\xa4nk"),
                                              {0x00},
                                              Le64(kJune2009),
                                              Le32(4),
                                              Text("\xe2\x82\xac"
                                                   "5")}));
}

TEST_F(SmsCommandsTest, FindsAndTheRecordedListChangeNothing) {
  StoreMsg(Hi(6000, 7));
  StoreMsg(Hi(5000, kJune2009));
  m_store.RecordTimestamp(kJune2009);
  EXPECT_EQ(Exchange(FindTimeRequest(kJune2009)), Le32(1));
  EXPECT_EQ(Exchange(FindTimeRequest(kJune2009 + 1)), kMinusOne);
  EXPECT_EQ(Exchange(FindPortRequest(5000)), Le32(1));
  EXPECT_EQ(Exchange(FindPortRequest(7000)), kMinusOne);
  EXPECT_EQ(Exchange(RecordedRequest(kJune2009)), Bytes{0x01});
  EXPECT_EQ(Exchange(RecordedRequest(7)), Bytes{0x00});
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 1);

  // The record outlives the message.
  ASSERT_EQ(Exchange(ReadRequest(5000)).size(), HiReply().size());
  EXPECT_EQ(Exchange(RecordedRequest(kJune2009)), Bytes{0x01});
  EXPECT_EQ(Exchange(FindTimeRequest(kJune2009)), kMinusOne);
}

TEST_F(SmsCommandsTest, UnknownCommandAnswersNotImplementedAndReadsNothingMore) {
  for (BYTE cCommand : {BYTE{0}, BYTE{7}, BYTE{9}, BYTE{255}}) {
    SCOPED_TRACE(static_cast<int>(cCommand));
    // The byte after the command is the next packet's connection type.
    m_log.Clear();
    EXPECT_EQ(Exchange({0x02, cCommand, 0x05}), kNotImpl);
    EXPECT_EQ(m_log.Count("[ERROR][DaemonIpcPacketProcessor::ProcessPacket]Error connType=5, not implemented\n"), 1u);
  }
  EXPECT_EQ(Exchange(Cat({{0x02, 0x09}, FindPortRequest(5000)})), Cat({kNotImpl, kMinusOne}));
}

TEST_F(SmsCommandsTest, OtherConnectionTypesAreLoggedAndSkippedByteByByte) {
  for (BYTE cType : {BYTE{0}, BYTE{5}, BYTE{7}, BYTE{9}, BYTE{255}}) {
    m_log.Clear();
    EXPECT_EQ(Exchange(Cat({{cType}, CloseRequest(5000)})), kNotFound);
    std::string line = "[ERROR][DaemonIpcPacketProcessor::ProcessPacket]Error connType=" + std::to_string(cType) +
                       ", not implemented\n";
    EXPECT_EQ(m_log.Count(line), 1u) << m_log.Text();
  }
}

TEST_F(SmsCommandsTest, EndOfStreamEndsTheConnection) {
  ByteArray empty;
  GeneralByteArrayInputStream input(empty);
  ByteArray out;
  GeneralByteArrayOutputStream output(out);
  EXPECT_FALSE(m_processor.ProcessPacket(input, output));
  EXPECT_EQ(out.GetSize(), 0);
}

TEST_F(SmsCommandsTest, RequestCutShortGetsNoReplyAndChangesNothing) {
  TestWindow window;
  StoreMsg(Hi());
  m_registry.AddListener(std::make_unique<SmsListener>(6000, window.Get(), m_store));
  const Bytes requests[] = {OpenRequest(5000, window.Number()), CloseRequest(6000),    ReadRequest(5000),
                            FindTimeRequest(kJune2009),         FindPortRequest(5000), RecordedRequest(0)};
  for (const Bytes& request : requests) {
    for (std::size_t nLength = 1; nLength < request.size(); ++nLength) {
      SCOPED_TRACE(::testing::Message() << "command " << int(request[1]) << ", " << nLength << " bytes");
      ByteArray in(request.data(), static_cast<int>(nLength));
      GeneralByteArrayInputStream input(in);
      ByteArray out;
      GeneralByteArrayOutputStream output(out);
      try {
        m_processor.ProcessPacket(input, output);
        ADD_FAILURE() << "no exception";
      } catch (const IOException& e) {
        EXPECT_EQ(e.m_hr, 30);
      }
      EXPECT_EQ(out.GetSize(), 0);
    }
  }
  EXPECT_EQ(m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_NE(m_registry.FindListenerByPort(6000), nullptr);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 0);
}

// ---- Requests in pieces and cut short -------------------------------------------
// The reader takes a request field by field from a stream that delivers a few
// bytes at a time; a request cut short fails at the field it ends in, with
// that field's size and the bytes of it that came.

// A request and the sizes of its fields, from the connection type on.
struct FieldedRequest {
  Bytes bytes;
  std::vector<int> fields;
};

std::vector<FieldedRequest> FieldedRequests(DWORD dwWindow) {
  return {{OpenRequest(5000, dwWindow), {1, 1, 4, 4}},
          {CloseRequest(6000), {1, 1, 4}},
          {ReadRequest(5000), {1, 1, 4}},
          {FindTimeRequest(kJune2009), {1, 1, 8}},
          {FindPortRequest(5000), {1, 1, 4}},
          {RecordedRequest(0), {1, 1, 8}}};
}

TEST_F(SmsCommandsTest, RequestsInPiecesGetTheRepliesAndLinesOfWholeOnes) {
  TestWindow window;
  Bytes stream = Cat({{0x05}, CloseRequest(6000), {0x02, 0x09}});
  for (const FieldedRequest& request : FieldedRequests(window.Number())) {
    stream.insert(stream.end(), request.bytes.begin(), request.bytes.end());
  }
  stream = Cat({stream, CloseRequest(5000)});  // the listener the open made
  m_log.Clear();
  const Bytes whole = Exchange(stream);
  const std::string wholeLog = m_log.Text();
  ASSERT_EQ(whole, Cat({kNotFound, kNotImpl, kOk, kNotFound, kNotFound, kMinusOne, kMinusOne, {0x00}, kOk}));
  for (int nPiece : {1, 2, 3, 7}) {
    SCOPED_TRACE(nPiece);
    m_log.Clear();
    testsupport::PieceInputStream input(stream, nPiece);
    ByteArray out;
    GeneralByteArrayOutputStream output(out);
    while (m_processor.ProcessPacket(input, output)) {
    }
    EXPECT_EQ(out.Bytes(), whole);
    EXPECT_EQ(m_log.Text(), wholeLog);
    EXPECT_EQ(input.Position(), static_cast<int>(stream.size()));
  }
}

// Request cut short fails at its field with the fields size and the bytes that came.
TEST_F(SmsCommandsTest, RequestCutShortFailsAtItsField) {
  TestWindow window;
  for (const FieldedRequest& request : FieldedRequests(window.Number())) {
    for (std::size_t nLength = 1; nLength < request.bytes.size(); ++nLength) {
      SCOPED_TRACE(::testing::Message() << "command " << int(request.bytes[1]) << ", " << nLength << " bytes");
      int nStart = 0;
      std::size_t nField = 0;
      while (nStart + request.fields[nField] <= static_cast<int>(nLength)) nStart += request.fields[nField++];
      const std::string text = "[DataInputStream::ReadFully]read data truncated, expectedBytes=" +
                               std::to_string(request.fields[nField]) +
                               ", actualBytes=" + std::to_string(static_cast<int>(nLength) - nStart);
      m_log.Clear();
      testsupport::PieceInputStream input(Bytes(request.bytes.begin(), request.bytes.begin() + nLength), 3);
      ByteArray out;
      GeneralByteArrayOutputStream output(out);
      try {
        m_processor.ProcessPacket(input, output);
        ADD_FAILURE() << "no exception";
      } catch (const IOException& e) {
        EXPECT_EQ(e.m_hr, 30);
        EXPECT_EQ(testsupport::ToUtf8(e.getMessage()), text);
      }
      EXPECT_EQ(m_log.Text(), "[ERROR]" + text + "\n");
      EXPECT_EQ(out.GetSize(), 0);
      EXPECT_EQ(input.Position(), static_cast<int>(nLength));
    }
  }
}

TEST_F(SmsCommandsTest, MessageWhoseReplyCannotBeDeliveredIsPutBack) {
  StoreMsg(Hi(6000, 1));
  StoreMsg(Hi());  // slot 1
  m_store.RemoveMsg(0);
  Bytes request = ReadRequest(5000);
  ByteArray in(request.data(), static_cast<int>(request.size()));
  GeneralByteArrayInputStream input(in);
  DeadOutput dead;
  m_log.Clear();
  try {
    m_processor.ProcessPacket(input, dead);
    ADD_FAILURE() << "no exception";
  } catch (const IOException& e) {
    EXPECT_EQ(e.m_hr, 29);
  }
  EXPECT_GE(dead.m_nWrites, 1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 0);
  EXPECT_TRUE(
      m_log.Contains("[ERROR][DaemonIpcPacketProcessor::HandleSms]reply not delivered, message put back at "
                     "msgIndex=0\n"))
      << m_log.Text();
  EXPECT_EQ(Exchange(ReadRequest(5000)), HiReply());
}

// The same over real sockets: the connection's peer reads a reply in one
// piece, and a peer that has gone leaves the message in the store.
class SmsCommandsSocketTest : public SmsCommandsTest {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
  void TearDown() override {
    for (int fd : m_fds) {
      if (fd >= 0) close(fd);
    }
  }
  int m_fds[2] = {-1, -1};
};

TEST_F(SmsCommandsSocketTest, PacketsAreServedUntilThePeerCloses) {
  StoreMsg(Hi());
  std::thread server([&] {
    SocketInputStream in(m_fds[1]);
    SocketOutputStream out(m_fds[1]);
    while (m_processor.ProcessPacket(in, out)) {
    }
  });
  Bytes request = Cat({ReadRequest(5000), CloseRequest(5000)});
  ASSERT_EQ(write(m_fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Bytes expected = Cat({HiReply(), kNotFound});
  Bytes reply(expected.size());
  std::size_t nGot = 0;
  while (nGot < reply.size()) {
    ssize_t n = read(m_fds[0], reply.data() + nGot, reply.size() - nGot);
    ASSERT_GT(n, 0);
    nGot += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(reply, expected);
  shutdown(m_fds[0], SHUT_WR);
  server.join();
  EXPECT_TRUE(m_log.Contains("connection has been gracefully closed")) << m_log.Text();
}

// Waits until the server side has taken every byte sent so far off the socket.
void WaitUntilTaken(int fd) {
  int nWaiting = 0;
  while (ioctl(fd, FIONREAD, &nWaiting) == 0 && nWaiting > 0) std::this_thread::yield();
}

// A request arriving in parts is served once whole and one cut short ends with the two lines.
TEST_F(SmsCommandsSocketTest, RequestInPartsServedOnceCutShortEnds) {
  StoreMsg(Hi());
  std::atomic<bool> bThrew{false};
  std::thread server([&] {
    SocketInputStream in(m_fds[1]);
    SocketOutputStream out(m_fds[1]);
    try {
      while (m_processor.ProcessPacket(in, out)) {
      }
    } catch (const IOException& e) {
      bThrew = e.m_hr == 30;
    }
  });
  // The read of port 5000 in three parts, each taken by the reader before the
  // next is sent; then a find whose time stamp ends after 3 of its 8 bytes.
  const Bytes request = ReadRequest(5000);
  for (auto [nFrom, nTo] : {std::pair{0, 1}, std::pair{1, 3}, std::pair{3, 6}}) {
    ASSERT_EQ(write(m_fds[0], request.data() + nFrom, nTo - nFrom), nTo - nFrom);
    if (nTo < 6) WaitUntilTaken(m_fds[1]);
  }
  Bytes reply(HiReply().size());
  std::size_t nGot = 0;
  while (nGot < reply.size()) {
    ssize_t n = read(m_fds[0], reply.data() + nGot, reply.size() - nGot);
    ASSERT_GT(n, 0);
    nGot += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(reply, HiReply());
  m_log.Clear();
  const Bytes cut = FindTimeRequest(kJune2009);
  ASSERT_EQ(write(m_fds[0], cut.data(), 5), 5);
  shutdown(m_fds[0], SHUT_WR);
  server.join();
  EXPECT_TRUE(bThrew);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][SocketInputStream::Read]Socket recv() failed, connection has been gracefully closed, err=0\n"
            "[ERROR][DataInputStream::ReadFully]read data truncated, expectedBytes=8, actualBytes=3\n");
  close(m_fds[1]);
  m_fds[1] = -1;
  char c = 0;
  EXPECT_EQ(read(m_fds[0], &c, 1), 0) << "no reply bytes";
}

TEST_F(SmsCommandsSocketTest, ReadForAPeerThatHasGoneKeepsTheMessage) {
  StoreMsg(Hi());
  Bytes request = ReadRequest(5000);
  ASSERT_EQ(write(m_fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  close(m_fds[0]);
  m_fds[0] = -1;
  SocketInputStream in(m_fds[1]);
  SocketOutputStream out(m_fds[1]);
  EXPECT_THROW(m_processor.ProcessPacket(in, out), IOException);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 0);
}

// ---- Listener commands as they meet the rest of the daemon ----------------------
// The ports they accept, and that their ERROR lines are written with the
// listener registry free for other connections and the receiving side.

class ListenerCommandsTest : public SmsCommandsTest {};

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

// The error line is written with the registry free.
TEST_P(ListenerCommandsLog, ErrorLineAfterTheLock) {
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
