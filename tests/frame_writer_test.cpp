// The network's queued frame writer on a socket pair: frames arrive whole
// and in order; a Send past the bound reports once and closes, dropping what
// waits, while TrySend refuses and keeps the writer open; Close wakes a
// writer blocked on a peer that does not read; a failed write ends the
// writer and calls `ended`, which may close the writer again from its own
// thread.
// ctest-label: concurrent
#include "network/FrameWriter.h"

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_io.h"

namespace {

using coding::Bytes;
using simnet::FrameWriter;

class FrameWriterTest : public ::testing::Test {
 protected:
  FrameWriterTest() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    m_mine.Reset(fds[0]);
    m_peer.Reset(fds[1]);
  }

  // Everything the peer reads until the writer shuts the socket down.
  std::string ReadToEnd() {
    std::string got;
    char piece[4096];
    for (;;) {
      const ssize_t n = ::recv(m_peer.Get(), piece, sizeof piece, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      got.append(piece, static_cast<std::size_t>(n));
    }
  }

  platform::UniqueFd m_mine;
  platform::UniqueFd m_peer;
  std::atomic<int> m_fulls{0};
  std::atomic<int> m_ends{0};
};

Bytes Frame(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(FrameWriterTest, WritesQueuedFramesInOrderThenFinishes) {
  FrameWriter writer(m_mine.Get(), 64, nullptr, [this] { ++m_ends; });
  writer.Send(Frame("one,"));  // queued before the thread starts
  writer.Start();
  writer.Send(Frame("two,"));
  EXPECT_TRUE(writer.TrySend({Frame("three,"), Frame("four")}));
  writer.FinishAfterWrites();
  EXPECT_EQ(ReadToEnd(), "one,two,three,four");
  writer.Join();
  EXPECT_TRUE(writer.Ended());
  EXPECT_EQ(m_ends, 1);
  writer.Send(Frame("late"));  // dropped without a word
  EXPECT_EQ(m_fulls, 0);
}

TEST_F(FrameWriterTest, SendPastTheBoundReportsOnceClosesAndDropsWhatWaits) {
  FrameWriter writer(
      m_mine.Get(), 10, [this] { ++m_fulls; }, [this] { ++m_ends; });
  writer.Send(Frame("123456"));
  writer.Send(Frame("7890"));  // exactly at the bound: still fits
  EXPECT_EQ(m_fulls, 0);
  writer.Send(Frame("x"));
  EXPECT_EQ(m_fulls, 1);
  writer.Send(Frame("y"));  // closed now: dropped, no second report
  EXPECT_TRUE(writer.TrySend({Frame("z")}));
  EXPECT_EQ(m_fulls, 1);
  writer.Start();
  EXPECT_EQ(ReadToEnd(), "");  // what waited when it closed is never written
  writer.Join();
  EXPECT_EQ(m_ends, 1);
}

TEST_F(FrameWriterTest, TrySendRefusesAllOrNothingAndStaysOpen) {
  FrameWriter writer(
      m_mine.Get(), 10, [this] { ++m_fulls; }, nullptr);
  EXPECT_TRUE(writer.TrySend({Frame("abcdef")}));
  EXPECT_FALSE(writer.TrySend({Frame("gh"), Frame("ijk")}));  // 11 bytes: none of it
  EXPECT_TRUE(writer.TrySend({Frame("gh"), Frame("ij")}));
  writer.Start();
  writer.FinishAfterWrites();
  EXPECT_EQ(ReadToEnd(), "abcdefghij");
  writer.Join();
  EXPECT_EQ(m_fulls, 0);
}

TEST_F(FrameWriterTest, CloseWakesAWriterBlockedOnAPeerThatDoesNotRead) {
  // Far more than a socket buffer holds, so the write blocks part way.
  constexpr std::size_t kBig = 8 << 20;
  FrameWriter writer(m_mine.Get(), kBig + 64, nullptr, [this] { ++m_ends; });
  writer.Send(Bytes(kBig, 0x55));
  writer.Send(Frame("never"));
  writer.Start();
  char first = 0;
  ASSERT_EQ(::recv(m_peer.Get(), &first, 1, 0), 1);  // the writer is in its write now
  writer.Close();
  writer.Join();  // returns: the blocked write failed on the shut-down socket
  EXPECT_TRUE(writer.Ended());
  EXPECT_EQ(m_ends, 1);
  const std::string rest = ReadToEnd();
  EXPECT_LT(rest.size() + 1, kBig);
  EXPECT_EQ(rest.find("never"), std::string::npos);
}

TEST_F(FrameWriterTest, AFailedWriteEndsTheWriterAndEndedMayCloseAgain) {
  m_peer.Reset();  // the write fails (and raises no signal)
  FrameWriter* pWriter = nullptr;
  FrameWriter writer(m_mine.Get(), 64, nullptr, [this, &pWriter] {
    ++m_ends;
    pWriter->Close();  // what the gateway's link does from its writer thread
  });
  pWriter = &writer;
  writer.Send(Frame("lost"));
  writer.Start();
  writer.Join();
  EXPECT_TRUE(writer.Ended());
  EXPECT_EQ(m_ends, 1);
  EXPECT_TRUE(writer.TrySend({Frame("after")}));  // closed: dropped, reported as taken
  writer.Send(Frame("after"));
  EXPECT_EQ(m_fulls, 0);
}

}  // namespace
