// Byte streams: ReadFully/WriteFully over streams that deliver in pieces
// (and their exact failure lines and exceptions), the memory streams over
// both kinds of byte array, and the buffered output stream that sends an
// answer in one piece.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "tests/support/ExpectException.h"
#include "tests/support/PieceStreams.h"
#include "tests/support/TestSupport.h"
#include "utils/BufferedOutputStream.h"
#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"

using testsupport::CppExceptionMessage;
using testsupport::DebugCapture;
using testsupport::ExpectIOException;
using testsupport::PieceInputStream;
using testsupport::PieceOutputStream;
using testsupport::ToUtf8;

namespace {

// ---- ReadFully / WriteFully ----

TEST(ReadFully, CollectsDataThatArrivesInPieces) {
  PieceInputStream in({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3);
  BYTE buf[10] = {};
  in.ReadFully(buf, 10);
  EXPECT_EQ(in.m_nCalls, 4);
  EXPECT_EQ(buf[9], 10);
}

TEST(ReadFully, ShortReadLogsAndThrowsWithTheBytesThatArrived) {
  DebugCapture capture;
  PieceInputStream in({1, 2, 3}, 2);
  BYTE buf[4];
  std::string strMessage = CppExceptionMessage([&] { in.ReadFully(buf, 4); });
  EXPECT_EQ(strMessage, "[IInputStream::ReadFully]read data truncated, expectedBytes=4, actualBytes=3");
  EXPECT_EQ(capture.Count("[ERROR][IInputStream::ReadFully]read data truncated, expectedBytes=4, actualBytes=3\n"), 1u);
}

TEST(ReadFully, ZeroCountReadsOnceAndSucceeds) {
  PieceInputStream in({}, 1);
  in.ReadFully(nullptr, 0);
  EXPECT_EQ(in.m_nCalls, 1);
}

TEST(WriteFully, WritesWhatAPartialWriteLeft) {
  PieceOutputStream out(2, 100);
  const BYTE data[] = {1, 2, 3, 4, 5};
  out.WriteFully(data, 5);
  EXPECT_EQ(out.m_bytes, (std::vector<BYTE>{1, 2, 3, 4, 5}));
  EXPECT_EQ(out.m_calls, (std::vector<int>{5, 3, 1}));
}

TEST(WriteFully, ZeroCountWritesOnceAndSucceeds) {
  PieceOutputStream out(2, 100);
  out.WriteFully(nullptr, 0);
  EXPECT_EQ(out.m_calls, (std::vector<int>{0}));
}

TEST(WriteFully, ShortWriteLogsAndThrows) {
  DebugCapture capture;
  PieceOutputStream out(10, 2);
  const BYTE data[] = {1, 2, 3, 4, 5};
  std::string strMessage = CppExceptionMessage([&] { out.WriteFully(data, 5); });
  EXPECT_EQ(strMessage, "[IOutputStream::WriteFully]write data truncated, nSrcLen=5, nBytesWritten=2");
  EXPECT_TRUE(capture.Contains("[ERROR][IOutputStream::WriteFully]write data truncated, nSrcLen=5, nBytesWritten=2\n"));
}

TEST(GenericSingleByte, ReadAndWriteThroughTheBlockCalls) {
  PieceInputStream in({0xFE}, 1);
  EXPECT_EQ(in.ReadByte(), 0xFE);
  EXPECT_EQ(in.ReadByte(), -1);
  PieceOutputStream out(1, 1);
  EXPECT_EQ(out.WriteByte(0x80), 1);
  EXPECT_EQ(out.WriteByte(0x81), 0);
  EXPECT_EQ(out.m_bytes, (std::vector<BYTE>{0x80}));
}

// ---- GeneralByteArrayInputStream ----

TEST(MemoryInputStream, ReadsToTheEndWithoutFailing) {
  const BYTE bytes[] = {10, 11, 12, 13, 14};
  ByteArray source(bytes, 5);
  GeneralByteArrayInputStream in(source);
  BYTE buf[3];
  EXPECT_EQ(in.Read(buf, 3), 3);
  EXPECT_EQ(in.Read(buf, 3), 2);
  EXPECT_EQ(buf[1], 14);
  EXPECT_EQ(in.Read(buf, 3), 0);
  EXPECT_EQ(in.ReadByte(), -1);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(in.GetSize(), 5);
}

TEST(MemoryInputStream, SeekClampsAndRefusesUnknownOrigins) {
  const BYTE bytes[] = {10, 11, 12, 13, 14};
  ByteArray source(bytes, 5);
  GeneralByteArrayInputStream in(source);
  EXPECT_EQ(in.Seek(-2, 2), 3);
  EXPECT_EQ(in.ReadByte(), 13);
  EXPECT_EQ(in.Seek(10, 0), 5);
  EXPECT_EQ(in.Seek(-100, 1), 0);
  EXPECT_EQ(in.Seek(1, 1), 1);
  EXPECT_EQ(in.Seek(2147483647, 1), 5);  // no overflow past the end
  ExpectIOException([&] { in.Seek(0, 3); }, E_INVALIDARG, u"invalid arg");
  EXPECT_EQ(in.Tell(), 5);
}

TEST(MemoryInputStream, SkipStopsAtTheEnd) {
  const BYTE bytes[] = {10, 11, 12, 13, 14};
  RefStaticByteArray source(const_cast<BYTE*>(bytes), 5, 5);
  GeneralByteArrayInputStream in(source);
  in.Seek(1, 0);
  EXPECT_EQ(in.Skip(10), 4);
  EXPECT_EQ(in.Tell(), 5);
  in.Seek(0, 0);
  EXPECT_EQ(in.Skip(-3), 0);
  EXPECT_EQ(in.Tell(), 0);
}

// ---- GeneralByteArrayOutputStream ----

TEST(MemoryOutputStream, OverwritesAndGrows) {
  ByteArray target;
  GeneralByteArrayOutputStream out(target);
  const BYTE first[] = {1, 2, 3, 4};
  const BYTE second[] = {5, 6, 7, 8};
  EXPECT_EQ(out.Write(first, 4), 4);
  EXPECT_EQ(out.Seek(2, 0), 2);
  EXPECT_EQ(out.Write(second, 4), 4);
  EXPECT_EQ(target.Bytes(), (std::vector<BYTE>{1, 2, 5, 6, 7, 8}));
  EXPECT_EQ(out.Tell(), 6);
  EXPECT_EQ(out.Seek(10, 0), 10);
  EXPECT_EQ(target.Bytes(), (std::vector<BYTE>{1, 2, 5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_EQ(out.Seek(-20, 1), 0);
  EXPECT_EQ(out.WriteByte(0x99), 1);
  EXPECT_EQ(target.GetAt(0), 0x99);
  ExpectIOException([&] { out.Seek(0, 7); }, E_INVALIDARG, u"invalid arg");
  out.Resize(3);
  EXPECT_EQ(out.GetSize(), 3);
  EXPECT_EQ(out.Tell(), 1);
}

TEST(MemoryOutputStream, StartsAtZeroOverExistingBytes) {
  const BYTE old[] = {9, 9, 9};
  ByteArray target(old, 3);
  GeneralByteArrayOutputStream out(target);
  out.WriteByte(1);
  EXPECT_EQ(target.Bytes(), (std::vector<BYTE>{1, 9, 9}));
}

TEST(MemoryOutputStream, BoundedTargetRefusesAndNothingIsWritten) {
  BYTE buffer[4] = {};
  RefStaticByteArray target(buffer, 4, 0);
  GeneralByteArrayOutputStream out(target);
  const BYTE data[] = {1, 2, 3, 4, 5};
  ExpectIOException([&] { out.Write(data, 5); }, 8, u"not enough memory");
  EXPECT_EQ(target.GetSize(), 0);
  EXPECT_EQ(out.Tell(), 0);
  EXPECT_EQ(buffer[0], 0);
  ExpectIOException([&] { out.Seek(5, 0); }, 8, u"not enough memory");
  out.Write(data, 4);
  ExpectIOException([&] { out.WriteByte(6); }, 8, u"not enough memory");
  EXPECT_EQ(target.GetSize(), 4);
}

// ---- BufferedOutputStream ----

TEST(BufferedOutputStream, SendsEverythingInOneWriteWhenDestroyed) {
  PieceOutputStream target(1000, 1000);
  {
    BufferedOutputStream out(target);
    const BYTE data[] = {1, 2, 3};
    EXPECT_EQ(out.Write(data, 3), 3);
    out.WriteByte(4);
    EXPECT_TRUE(target.m_calls.empty());
    EXPECT_EQ(out.GetPendingSize(), 4);
  }
  EXPECT_EQ(target.m_calls, (std::vector<int>{4}));
  EXPECT_EQ(target.m_bytes, (std::vector<BYTE>{1, 2, 3, 4}));
}

TEST(BufferedOutputStream, NothingWrittenSendsNothing) {
  PieceOutputStream target(1000, 1000);
  { BufferedOutputStream out(target); }
  EXPECT_TRUE(target.m_calls.empty());
}

TEST(BufferedOutputStream, FlushEmptiesAndAPartialSendIsCompleted) {
  PieceOutputStream target(3, 1000);
  BufferedOutputStream out(target);
  const BYTE data[] = {1, 2, 3, 4, 5};
  out.Write(data, 5);
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(target.m_bytes, (std::vector<BYTE>{1, 2, 3, 4, 5}));
  EXPECT_EQ(out.GetPendingSize(), 0);
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(target.m_calls.size(), 2u);
}

TEST(BufferedOutputStream, ShortSendThrowsAndKeepsTheUnsentBytes) {
  PieceOutputStream target(1000, 2);
  BufferedOutputStream out(target);
  const BYTE data[] = {1, 2, 3, 4, 5};
  out.Write(data, 5);
  ExpectIOException([&] { out.Flush(); }, 29, u"write data truncated");
  EXPECT_EQ(out.GetPendingSize(), 3);
  // A destructor whose flush fails throws, since nothing else propagates.
  EXPECT_THROW(
      {
        BufferedOutputStream failing(target);
        failing.WriteByte(1);
      },
      IOException);
  target = PieceOutputStream(1000, 1000);
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(target.m_bytes, (std::vector<BYTE>{3, 4, 5}));
}

TEST(BufferedOutputStream, FailingFlushWhileUnwindingDoesNotEndTheProcess) {
  DebugCapture capture;
  PieceOutputStream target(1000, 0);
  try {
    BufferedOutputStream out(target);
    out.WriteByte(7);
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(
      capture.Contains("[ERROR][BufferedOutputStream::~BufferedOutputStream]Flush() failed while another "
                       "exception propagates, dropped bytes=1\n"));
}

}  // namespace
