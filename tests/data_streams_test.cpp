// Data streams: the worked wire encodings byte for byte in both byte orders,
// byte arrays on a data stream, the exact short-read and short-write
// failures, values that arrive in pieces (also over a real TCP connection),
// and counts from the wire that promise more than follows: they must fail
// as a short read without sizing anything by the count.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "platform/winsock.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/ExpectException.h"
#include "tests/support/PieceStreams.h"
#include "tests/support/TestSupport.h"
#include "utils/ByteArray.h"
#include "utils/DataInputStream.h"
#include "utils/DataOutputStream.h"
#include "utils/MemoryStreams.h"
#include "utils/NoThrowByteOrderReversedDataInputStream.h"
#include "utils/SocketInputStream.h"

using testsupport::CppExceptionMessage;
using testsupport::DebugCapture;
using testsupport::ExpectIOException;
using testsupport::PieceInputStream;
using testsupport::PieceOutputStream;
using testsupport::ToUtf8;

// ---- the largest single allocation while tracking is on ----

namespace {
std::atomic<bool> g_bTrackAllocations{false};
std::atomic<std::size_t> g_nLargestAllocation{0};
// Kept out of line so that the compiler does not pair the inlined new with
// free() and warn about a mismatch that is none.
[[gnu::noinline]] void ReleaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t nSize) {
  if (g_bTrackAllocations.load(std::memory_order_relaxed)) {
    std::size_t nOld = g_nLargestAllocation.load();
    while (nSize > nOld && !g_nLargestAllocation.compare_exchange_weak(nOld, nSize)) {
    }
  }
  void* p = std::malloc(nSize == 0 ? 1 : nSize);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { ReleaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { ReleaseBlock(p); }

namespace {

class AllocationWatch {
 public:
  AllocationWatch() {
    g_nLargestAllocation = 0;
    g_bTrackAllocations = true;
  }
  ~AllocationWatch() { g_bTrackAllocations = false; }
  std::size_t Largest() const { return g_nLargestAllocation.load(); }
};

constexpr std::size_t kSmallAllocation = 1 << 20;  // far below any lying count

using Bytes = std::vector<BYTE>;

template <class T>
Bytes EncodeLE(const T& value) {
  PieceOutputStream sink;
  DataOutputStream out(sink);
  out << value;
  return sink.m_bytes;
}

template <class T>
Bytes EncodeBE(const T& value) {
  PieceOutputStream sink;
  ByteOrderReversedDataOutputStream out(sink);
  out << value;
  return sink.m_bytes;
}

template <class T>
T DecodeLE(const Bytes& bytes, int nPiece = 1000) {
  PieceInputStream source(bytes, nPiece);
  DataInputStream in(source);
  T value{};
  in >> value;
  EXPECT_EQ(source.Position(), static_cast<int>(bytes.size()));
  return value;
}

template <class T>
T DecodeBE(const Bytes& bytes, int nPiece = 1000) {
  PieceInputStream source(bytes, nPiece);
  ByteOrderReversedDataInputStream in(source);
  T value{};
  in >> value;
  EXPECT_EQ(source.Position(), static_cast<int>(bytes.size()));
  return value;
}

// Narrow text pointers would bind to the bool overload; they are refused.
template <class S>
concept WritesTextPointer = requires(S& s) {
  s.Write("abc");
};
template <class S>
concept StreamsTextPointer = requires(S& s) {
  s << "abc";
};
static_assert(!WritesTextPointer<DataOutputStream> && !StreamsTextPointer<ByteOrderReversedDataOutputStream>);

// ---- worked encodings ----

TEST(WireEncoding, WorkedExamples) {
  EXPECT_EQ(EncodeLE(std::uint32_t{258}), (Bytes{0x02, 0x01, 0x00, 0x00}));
  EXPECT_EQ(EncodeBE(std::uint32_t{258}), (Bytes{0x00, 0x00, 0x01, 0x02}));
  EXPECT_EQ(EncodeLE(std::u16string(u"sms")), (Bytes{0x03, 0, 0, 0, 0x73, 0x00, 0x6D, 0x00, 0x73, 0x00}));
  EXPECT_EQ(EncodeBE(std::u16string(u"sms")), (Bytes{0, 0, 0, 0x03, 0x00, 0x73, 0x00, 0x6D, 0x00, 0x73}));
  EXPECT_EQ(EncodeLE(std::string()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(EncodeBE(std::u16string()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(EncodeLE(true), (Bytes{0x01}));
  EXPECT_EQ(EncodeBE(false), (Bytes{0x00}));
}

TEST(WireEncoding, ChainedWrites) {
  PieceOutputStream sink;
  DataOutputStream out(sink);
  out << '\0' << std::uint32_t{5} << true;
  EXPECT_EQ(sink.m_bytes, (Bytes{0x00, 0x05, 0x00, 0x00, 0x00, 0x01}));
}

TEST(WireEncoding, ScalarsInBothOrders) {
  EXPECT_EQ(EncodeLE(std::int64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(EncodeBE(std::int64_t{0x0102030405060708}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(EncodeBE(std::uint64_t{0xFFEEDDCCBBAA9988}), (Bytes{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}));
  EXPECT_EQ(EncodeLE(std::int16_t{-2}), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(EncodeBE(std::uint16_t{0x1234}), (Bytes{0x12, 0x34}));
  EXPECT_EQ(EncodeLE(std::int32_t{-1}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodeBE(std::int32_t{0x7F000001}), (Bytes{0x7F, 0x00, 0x00, 0x01}));
  EXPECT_EQ(EncodeLE(WCHAR{0x20AC}), (Bytes{0xAC, 0x20}));
  EXPECT_EQ(EncodeBE(WCHAR{0x20AC}), (Bytes{0x20, 0xAC}));
  EXPECT_EQ(EncodeLE('A'), (Bytes{0x41}));
  EXPECT_EQ(EncodeBE(std::uint8_t{0xFF}), (Bytes{0xFF}));
  EXPECT_EQ(EncodeLE(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(EncodeBE(1.0f), (Bytes{0x3F, 0x80, 0x00, 0x00}));
  EXPECT_EQ(EncodeLE(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(EncodeBE(-2.0), (Bytes{0xC0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeBE(std::string("ab")), (Bytes{0, 0, 0, 2, 'a', 'b'}));
}

template <class T>
void ExpectRoundTrip(const T& value) {
  EXPECT_EQ(DecodeLE<T>(EncodeLE(value)), value);
  EXPECT_EQ(DecodeBE<T>(EncodeBE(value)), value);
  EXPECT_EQ(DecodeLE<T>(EncodeLE(value), 1), value);  // one byte per Read
  EXPECT_EQ(DecodeBE<T>(EncodeBE(value), 1), value);
}

TEST(WireEncoding, EveryKindReadsBackInBothOrders) {
  ExpectRoundTrip(true);
  ExpectRoundTrip(std::int64_t{INT64_MIN});
  ExpectRoundTrip(std::uint64_t{UINT64_MAX - 5});
  ExpectRoundTrip(-1.5f);
  ExpectRoundTrip(DBL_MIN);
  ExpectRoundTrip('\x80');
  ExpectRoundTrip(std::int16_t{-12345});
  ExpectRoundTrip(std::int32_t{INT_MIN});
  ExpectRoundTrip(WCHAR{0xD83D});
  ExpectRoundTrip(std::uint8_t{0x7F});
  ExpectRoundTrip(std::uint16_t{0xBEEF});
  ExpectRoundTrip(std::uint32_t{0xCAFEBABE});
  ExpectRoundTrip(std::u16string(u"h\x00E9llo \x20AC \xD83D\xDE00"));
  ExpectRoundTrip(std::string("\xC3\xA9t\xC3\xA9"));
  ExpectRoundTrip(std::string(200000, 'q'));  // longer than one growth step
  ExpectRoundTrip(std::u16string(70000, u'\x1234'));
}

TEST(WireEncoding, BoolReadsAnyNonZeroByteAsTrue) {
  EXPECT_TRUE(DecodeLE<bool>({0x02}));
  EXPECT_TRUE(DecodeBE<bool>({0xFF}));
  EXPECT_FALSE(DecodeBE<bool>({0x00}));
}

TEST(WireEncoding, EmptyWideStringConsumesExactlyTheCount) {
  PieceInputStream source({0, 0, 0, 0, 0x99}, 100);
  DataInputStream in(source);
  std::u16string str = u"old";
  in >> str;
  EXPECT_EQ(str, u"");
  EXPECT_EQ(source.Position(), 4);
}

TEST(WireEncoding, BigEndianWriteLeavesTheCallersStringAlone) {
  std::u16string str = u"\x1234\x5678";
  EXPECT_EQ(EncodeBE(str), (Bytes{0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(str, u"\x1234\x5678");
}

// ---- byte arrays on a data stream ----

TEST(ByteArrayOnTheWire, SerializeWritesCountAndBytes) {
  const BYTE bytes[] = {0xAA, 0xBB};
  ByteArray array(bytes, 2);
  EXPECT_EQ(EncodeBE(static_cast<const ISerializable&>(array)), (Bytes{0, 0, 0, 2, 0xAA, 0xBB}));
  EXPECT_EQ(EncodeLE(static_cast<const ISerializable&>(array)), (Bytes{2, 0, 0, 0, 0xAA, 0xBB}));
  ByteArray empty;
  EXPECT_EQ(EncodeLE(static_cast<const ISerializable&>(empty)), (Bytes{0, 0, 0, 0}));
}

TEST(ByteArrayOnTheWire, DeserializeInBothOrders) {
  {
    PieceInputStream source({3, 0, 0, 0, 0x41, 0x42, 0x43}, 2);
    DataInputStream in(source);
    ByteArray array;
    array.Resize(10);
    in >> array;
    EXPECT_EQ(array.Bytes(), (Bytes{0x41, 0x42, 0x43}));
  }
  {
    PieceInputStream source({0, 0, 0, 3, 0x41, 0x42, 0x43}, 100);
    ByteOrderReversedDataInputStream in(source);
    BYTE buffer[8];
    RefStaticByteArray array(buffer, 8, 0);
    in >> array;
    EXPECT_EQ(array.GetSize(), 3);
    EXPECT_EQ(buffer[2], 0x43);
  }
  {
    PieceInputStream source({0, 0, 0, 0}, 100);
    ByteOrderReversedDataInputStream in(source);
    ByteArray array(reinterpret_cast<const BYTE*>("xyz"), 3);
    in >> array;
    EXPECT_EQ(array.GetSize(), 0);
  }
}

TEST(ByteArrayOnTheWire, CountAboveTheCapacityIsRefusedBeforeReading) {
  PieceInputStream source({0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100);
  ByteOrderReversedDataInputStream in(source);
  BYTE buffer[8];
  RefStaticByteArray array(buffer, 8, 0);
  ExpectIOException([&] { in >> array; }, 8, u"not enough memory");
  EXPECT_EQ(source.Position(), 4);
}

TEST(ByteArrayOnTheWire, ShortBytesFailAsReadFullyWithTheWholeCount) {
  DebugCapture capture;
  PieceInputStream source({5, 0, 0, 0, 1, 2, 3}, 100);
  DataInputStream in(source);
  ByteArray array;
  EXPECT_EQ(CppExceptionMessage([&] { in >> array; }),
            "[IInputStream::ReadFully]read data truncated, expectedBytes=5, actualBytes=3");
  EXPECT_EQ(array.Bytes(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(
      capture.Contains("[ERROR][IInputStream::ReadFully]read data truncated, expectedBytes=5, actualBytes=3\n"));
}

TEST(ByteArrayOnTheWire, ShortCountFailsAsTheDataStream) {
  PieceInputStream source({5, 0}, 100);
  ByteOrderReversedDataInputStream in(source);
  ByteArray array;
  ExpectIOException([&] { in >> array; }, 30, u"read data truncated");
}

TEST(ByteArrayOnTheWire, LyingCountCostsNoMoreThanTheBytesSent) {
  PieceInputStream source({0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3}, 100);
  ByteOrderReversedDataInputStream in(source);
  ByteArray array;
  AllocationWatch watch;
  EXPECT_EQ(CppExceptionMessage([&] { in >> array; }),
            "[IInputStream::ReadFully]read data truncated, expectedBytes=2147483647, actualBytes=3");
  EXPECT_LT(watch.Largest(), kSmallAllocation);
  EXPECT_EQ(array.Bytes(), (Bytes{1, 2, 3}));
}

TEST(ByteArrayOnTheWire, CountWithTheTopBitSetIsAShortReadToo) {
  PieceInputStream source({0x80, 0, 0, 0, 1, 2, 3}, 100);
  ByteOrderReversedDataInputStream in(source);
  ByteArray array;
  AllocationWatch watch;
  EXPECT_EQ(CppExceptionMessage([&] { in >> array; }),
            "[IInputStream::ReadFully]read data truncated, expectedBytes=2147483648, actualBytes=3");
  EXPECT_LT(watch.Largest(), kSmallAllocation);
  EXPECT_EQ(array.Bytes(), (Bytes{1, 2, 3}));
}

// ---- short reads and writes ----

TEST(ShortRead, LittleEndianLogsAndThrowsCode30) {
  DebugCapture capture;
  PieceInputStream source({1, 2, 3}, 100);
  DataInputStream in(source);
  std::int32_t n = 0;
  ExpectIOException([&] { in >> n; }, 30,
                    u"[DataInputStream::ReadFully]read data truncated, expectedBytes=4, actualBytes=3");
  EXPECT_EQ(capture.Count("[ERROR][DataInputStream::ReadFully]read data truncated, expectedBytes=4, actualBytes=3\n"),
            1u);
}

TEST(ShortRead, BigEndianThrowsCode30WithoutALine) {
  DebugCapture capture;
  PieceInputStream source({1, 2, 3}, 100);
  ByteOrderReversedDataInputStream in(source);
  std::uint32_t n = 0;
  ExpectIOException([&] { in >> n; }, 30, u"read data truncated");
  EXPECT_FALSE(capture.Contains("ReadFully"));
}

TEST(ShortRead, ValueInPiecesIsNotAShortRead) {
  EXPECT_EQ(DecodeLE<std::uint32_t>({0x02, 0x01, 0x00, 0x00}, 1), 258u);
  EXPECT_EQ(DecodeBE<std::string>({0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}, 2), "hello");
}

TEST(ShortRead, ReadFullyOfTheDataStreamLoops) {
  PieceInputStream source({1, 2, 3, 4, 5, 6}, 4);
  DataInputStream in(source);
  BYTE buf[6];
  in.ReadFully(buf, 6);
  EXPECT_EQ(buf[5], 6);
}

TEST(ShortRead, StringBodyShortFailsWithBothCounts) {
  PieceInputStream source({3, 0, 0, 0, 'a', 0}, 100);
  DataInputStream in(source);
  std::u16string str;
  ExpectIOException([&] { in >> str; }, 30,
                    u"[DataInputStream::ReadFully]read data truncated, expectedBytes=6, actualBytes=2");
}

TEST(ShortRead, UnderlyingExceptionsPassThrough) {
  class Throwing : public PieceInputStream {
   public:
    Throwing() : PieceInputStream({}, 1) {}
    int Read(void*, int) override { throw IOException(u"socket gone", SystemErrorCode(10054)); }
  } source;
  ByteOrderReversedDataInputStream in(source);
  std::int16_t n;
  ExpectIOException([&] { in >> n; }, static_cast<HRESULT>(0x80072746u), u"socket gone");
}

TEST(LyingCount, StringsFailFastAsShortReads) {
  DebugCapture capture;
  struct Case {
    Bytes bytes;
    bool bWide;
    bool bBigEndian;
    std::u16string strMessage;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x80, 'a', 'b', 'c'},
       false,
       false,
       u"[DataInputStream::ReadFully]read data truncated, expectedBytes=2147483648, actualBytes=3"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'},
       true,
       false,
       u"[DataInputStream::ReadFully]read data truncated, expectedBytes=8589934590, actualBytes=4"},
      {{0x80, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, false, true, u"read data truncated"},
      {{0x80, 0x00, 0x00, 0x00, 0, 'a'}, true, true, u"read data truncated"},
  };
  for (const Case& c : cases) {
    PieceInputStream source(c.bytes, 2);
    AllocationWatch watch;
    if (c.bBigEndian) {
      ByteOrderReversedDataInputStream in(source);
      if (c.bWide) {
        std::u16string str;
        ExpectIOException([&] { in >> str; }, 30, c.strMessage);
        EXPECT_EQ(str, u"a");
      } else {
        std::string str;
        ExpectIOException([&] { in >> str; }, 30, c.strMessage);
        EXPECT_EQ(str, "abc");
      }
    } else {
      DataInputStream in(source);
      if (c.bWide) {
        std::u16string str;
        ExpectIOException([&] { in >> str; }, 30, c.strMessage);
      } else {
        std::string str;
        ExpectIOException([&] { in >> str; }, 30, c.strMessage);
      }
    }
    EXPECT_LT(watch.Largest(), kSmallAllocation) << ToUtf8(c.strMessage);
  }
}

TEST(ShortWrite, LittleEndianLogsAndThrowsCode29) {
  DebugCapture capture;
  PieceOutputStream sink(100, 2);
  DataOutputStream out(sink);
  ExpectIOException([&] { out << std::int32_t{7}; }, 29,
                    u"[DataOutputStream::WriteFully]write data truncated, expectedBytes=4, actualWrittenBytes=2");
  EXPECT_TRUE(capture.Contains(
      "[ERROR][DataOutputStream::WriteFully]write data truncated, expectedBytes=4, actualWrittenBytes=2\n"));
}

TEST(ShortWrite, BigEndianThrowsCode29WithoutALine) {
  DebugCapture capture;
  PieceOutputStream sink(100, 6);
  ByteOrderReversedDataOutputStream out(sink);
  ExpectIOException([&] { out << std::string("hello"); }, 29, u"write data truncated");
  EXPECT_FALSE(capture.Contains("WriteFully"));
}

TEST(ShortWrite, PartialWritesAreCompleted) {
  PieceOutputStream sink(1);
  ByteOrderReversedDataOutputStream out(sink);
  out << std::uint32_t{0x01020304} << std::u16string(u"ab");
  EXPECT_EQ(sink.m_bytes, (Bytes{1, 2, 3, 4, 0, 0, 0, 2, 0, 'a', 0, 'b'}));
}

// ---- the stream without exceptions ----

TEST(NoThrowStream, ShortValueReturnsFalseWithOneLine) {
  DebugCapture capture;
  {
    PieceInputStream source({0x12}, 100);
    NoThrowByteOrderReversedDataInputStream in(source);
    std::int16_t n = 77;
    EXPECT_FALSE(in.Read(n));
    EXPECT_EQ(n, 77);
  }
  EXPECT_EQ(capture.Count("[ERROR][NoThrowByteOrderReversedDataInputStream::ReadFully]Expected to read bufLen=2, "
                          "but actual read is 1\n"),
            1u);
  PieceInputStream source({0x12}, 100);
  NoThrowByteOrderReversedDataInputStream in(source);
  std::uint8_t b = 0;
  EXPECT_TRUE(in.Read(b));
  EXPECT_EQ(b, 0x12);
}

TEST(NoThrowStream, ReadsBigEndianValues) {
  PieceInputStream source({0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x41, 0x00, 0x42, 0x05}, 1);
  NoThrowByteOrderReversedDataInputStream in(source);
  std::uint16_t n = 0;
  std::u16string str;
  bool b = false;
  EXPECT_TRUE(in.Read(n));
  EXPECT_EQ(n, 0x0102);
  EXPECT_TRUE(in.Read(str));
  EXPECT_EQ(str, u"AB");
  EXPECT_TRUE(in.Read(b));
  EXPECT_TRUE(b);
  EXPECT_EQ(in.ReadByte(), -1);
}

TEST(NoThrowStream, ReadFullyAndLyingCounts) {
  DebugCapture capture;
  PieceInputStream source({0x80, 0, 0, 0, 'x', 'y', 'z'}, 100);
  NoThrowByteOrderReversedDataInputStream in(source);
  std::string str;
  AllocationWatch watch;
  EXPECT_FALSE(in.Read(str));
  EXPECT_LT(watch.Largest(), kSmallAllocation);
  EXPECT_EQ(str, "xyz");
  EXPECT_TRUE(capture.Contains("Expected to read bufLen=2147483648, but actual read is 3\n"));

  PieceInputStream pieces({1, 2, 3, 4, 5}, 2);
  NoThrowByteOrderReversedDataInputStream in2(pieces);
  BYTE buf[4];
  EXPECT_TRUE(in2.ReadFully(buf, 4));
  EXPECT_FALSE(in2.ReadFully(buf, 4));
  EXPECT_TRUE(capture.Contains("Expected to read bufLen=4, but actual read is 1\n"));
}

// ---- over a real TCP connection ----

TEST(OverTcp, RequestInTwoPiecesIsReadWhole) {
  int nPort = 0;
  SOCKET listener = testsupport::ListenOnLoopback(1, &nPort);
  ASSERT_NE(listener, INVALID_SOCKET);

  std::thread peer([nPort] {
    testsupport::TcpClient client;
    if (!client.Connect("127.0.0.1", nPort)) return;
    client.Send({0, 0, 0, 6, 'a', 'b'});  // a count and part of the text
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Send({'c', 'd', 'e', 'f', 0x01, 0x02});
  });

  SOCKET conn = accept(listener, nullptr, nullptr);
  ASSERT_NE(conn, INVALID_SOCKET);
  SocketInputStream socketIn(conn);
  ByteOrderReversedDataInputStream in(socketIn);
  std::string str;
  std::uint16_t n = 0;
  in >> str >> n;
  EXPECT_EQ(str, "abcdef");
  EXPECT_EQ(n, 0x0102);
  peer.join();
  closesocket(conn);
  closesocket(listener);
}

}  // namespace
