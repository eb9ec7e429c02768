// FileOutputStream: creating, writing, seeking, sizes and resizing, and every
// failure with its exact log line, exception message and code.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "tests/support/TestSupport.h"
#include "utils/FileOutputStream.h"

using testsupport::DebugCapture;
using testsupport::ReadFileBytes;
using testsupport::TempDevice;
using testsupport::ToUtf8;

namespace {

// Runs `body` on a thread of its own on which every ftruncate fails with
// EINVAL, as it does for a file that cannot be cut: a system call filter,
// which ends with the thread (the filter looks at the call's number only;
// the thread makes native calls alone). False, without running `body`, when
// the system refuses the filter.
bool RunWhereFilesCannotBeCut(const std::function<void()>& body) {
  bool bFiltered = false;
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ftruncate, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return;
    }
    bFiltered = true;
    body();
  }).join();
  return bFiltered;
}

class FileOutputStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(m_device.FsPath("")); }

  // Expects `action` to throw an exception of type E with exactly that code
  // and message, and the log to hold the same text after "[ERROR]".
  template <class E>
  void ExpectThrows(const std::function<void()>& action, HRESULT hrExpected, const std::string& strMessage) {
    m_capture.Clear();
    try {
      action();
      ADD_FAILURE() << "no exception, expected " << strMessage;
    } catch (const E& e) {
      EXPECT_EQ(static_cast<std::uint32_t>(e.m_hr), static_cast<std::uint32_t>(hrExpected)) << strMessage;
      EXPECT_EQ(ToUtf8(e.getMessage()), strMessage);
    }
    EXPECT_EQ(m_capture.Text(), "[ERROR]" + strMessage + "\n");
  }

  TempDevice m_device;
  DebugCapture m_capture;
};

TEST_F(FileOutputStreamTest, CreatesWritesAndReportsItsName) {
  FileOutputStream stream;
  EXPECT_EQ(stream.GetHandle(), nullptr);
  ASSERT_TRUE(stream.Create(u"\\out.bin", CREATE_ALWAYS));
  EXPECT_EQ(stream.GetName(), u"\\out.bin");
  EXPECT_EQ(stream.Write("abc", 3), 3);
  EXPECT_EQ(stream.WriteByte('d'), 1);
  EXPECT_EQ(stream.Tell(), 4);
  EXPECT_EQ(stream.GetSize(), 4);
  EXPECT_TRUE(stream.Flush());
  stream.Close();
  EXPECT_EQ(stream.GetHandle(), nullptr);
  EXPECT_EQ(stream.GetName(), u"");
  EXPECT_EQ(ReadFileBytes(m_device.FsPath("\\out.bin")), "abcd");
  EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(FileOutputStreamTest, UsedThroughItsInterfaces) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\if.bin", CREATE_ALWAYS));
  IOutputStream& out = stream;
  ISeekable& seekable = stream;
  IGetSizable& sizable = stream;
  IResizable& resizable = stream;
  IGetNamable& namable = stream;
  out.WriteFully("0123456789", 10);
  EXPECT_EQ(seekable.Seek(2, SEEK_ORIGIN_BEGIN), 2);
  resizable.Resize(5);
  EXPECT_EQ(sizable.GetSize(), 5);
  EXPECT_EQ(namable.GetName(), u"\\if.bin");
  static_cast<ICloseable&>(stream).Close();
  EXPECT_EQ(ReadFileBytes(m_device.FsPath("\\if.bin")), "01234");
}

TEST_F(FileOutputStreamTest, OpenAlwaysKeepsTheContents) {
  {
    FileOutputStream stream;
    ASSERT_TRUE(stream.Create(u"\\keep.txt", CREATE_ALWAYS));
    stream.Write("old", 3);
  }
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\keep.txt", OPEN_ALWAYS));
  EXPECT_EQ(stream.Tell(), 0);
  EXPECT_EQ(stream.GetSize(), 3);
  EXPECT_EQ(stream.Seek(0, SEEK_ORIGIN_END), 3);
  stream.Write("+new", 4);
  stream.Close();
  EXPECT_EQ(ReadFileBytes(m_device.FsPath("\\keep.txt")), "old+new");
}

TEST_F(FileOutputStreamTest, CreateFailureIsReportedAndLeavesTheStreamClosed) {
  struct Case {
    const char16_t* pszName;
    DWORD dwDisposition;
    const char* pszLine;
  };
  const Case cases[] = {
      {u"\\missing.txt", OPEN_EXISTING, "[ERROR][FileOutputStream::Create]\\missing.txt, CreateFile() failed, err=2\n"},
      {u"\\nodir\\f.txt", OPEN_ALWAYS, "[ERROR][FileOutputStream::Create]\\nodir\\f.txt, CreateFile() failed, err=3\n"},
      {u"\\..\\escape.txt", OPEN_ALWAYS,
       "[ERROR][FileOutputStream::Create]\\..\\escape.txt, CreateFile() failed, err=3\n"},
      {u"\\bad.txt", 9, "[ERROR][FileOutputStream::Create]\\bad.txt, CreateFile() failed, err=87\n"},
  };
  for (const Case& c : cases) {
    m_capture.Clear();
    FileOutputStream stream;
    EXPECT_FALSE(stream.Create(c.pszName, c.dwDisposition));
    EXPECT_EQ(stream.GetHandle(), nullptr);
    EXPECT_EQ(m_capture.Text(), c.pszLine);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_device.Root()) / "escape.txt"));
}

TEST_F(FileOutputStreamTest, CreateAgainClosesTheFirstFile) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\a.txt", CREATE_ALWAYS));
  HANDLE hFirst = stream.GetHandle();
  ASSERT_TRUE(stream.Create(u"\\b.txt", CREATE_ALWAYS));
  EXPECT_EQ(stream.GetName(), u"\\b.txt");
  EXPECT_EQ(platform::LookupHandle(hFirst), nullptr) << "the first handle was closed";
}

TEST_F(FileOutputStreamTest, WriteOfNothingWritesNothing) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\empty.bin", CREATE_ALWAYS));
  EXPECT_EQ(stream.Write(nullptr, 5), 0);
  EXPECT_EQ(stream.Write("x", 0), 0);
  EXPECT_EQ(stream.Write("x", -3), 0);
  EXPECT_EQ(stream.GetSize(), 0);
}

TEST_F(FileOutputStreamTest, SeekMovesFromEachOrigin) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\seek.bin", CREATE_ALWAYS));
  stream.Write("0123456789", 10);
  struct Case {
    int nOffset, nOrigin, nExpected;
  };
  const Case cases[] = {{3, 0, 3}, {2, 1, 5}, {-1, 1, 4}, {0, 2, 10}, {-4, 2, 6}, {20, 0, 20}, {0, 1, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(stream.Seek(c.nOffset, c.nOrigin), c.nExpected) << c.nOffset << "," << c.nOrigin;
    EXPECT_EQ(stream.Tell(), c.nExpected);
  }
}

TEST_F(FileOutputStreamTest, SeekWithAnUnknownOriginReturnsMinusOneAndStays) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\origin.bin", CREATE_ALWAYS));
  stream.Write("0123456789", 10);
  stream.Seek(4, SEEK_ORIGIN_BEGIN);
  for (int nOrigin : {3, -1, 100}) {
    EXPECT_EQ(stream.Seek(1, nOrigin), -1);
    EXPECT_EQ(stream.Tell(), 4);
  }
  EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(FileOutputStreamTest, SeekBeforeTheStartThrows) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\neg.bin", CREATE_ALWAYS));
  stream.Write("0123", 4);
  ExpectThrows<IOException>([&] { stream.Seek(-10, SEEK_ORIGIN_BEGIN); }, static_cast<HRESULT>(0x80070083u),
                            "[FileOutputStream::Seek]\\neg.bin, SetFilePointer(offset=-10, dwMethod=0) failed, "
                            "err=131");
  EXPECT_EQ(stream.Tell(), 4);
  ExpectThrows<IOException>([&] { stream.Seek(-5, SEEK_ORIGIN_END); }, static_cast<HRESULT>(0x80070083u),
                            "[FileOutputStream::Seek]\\neg.bin, SetFilePointer(offset=-5, dwMethod=2) failed, "
                            "err=131");
}

TEST_F(FileOutputStreamTest, PositionsAndSizesBeyondIntMaxThrowCode534) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\big.bin", CREATE_ALWAYS));
  EXPECT_EQ(stream.Seek(INT_MAX, SEEK_ORIGIN_BEGIN), INT_MAX);
  ExpectThrows<HresultException>([&] { stream.Seek(1, SEEK_ORIGIN_CURRENT); }, 534,
                                 "[FileOutputStream::Seek]\\big.bin, SetFilePointer() exceeded INT_MAX");
  ExpectThrows<HresultException>([&] { stream.Tell(); }, 534,
                                 "[FileOutputStream::Tell]\\big.bin, SetFilePointer() exceeded INT_MAX");
  stream.WriteByte(0);  // a sparse file of 2 GiB and 1 byte
  ExpectThrows<HresultException>([&] { stream.GetSize(); }, 534,
                                 "[FileOutputStream::GetSize]\\big.bin, GetFileSize() exceeded INT_MAX");
  // The codes are not those of an IOException.
  try {
    stream.GetSize();
  } catch (const IOException&) {
    ADD_FAILURE() << "an HresultException, not an IOException";
  } catch (const HresultException&) {
  }
  EXPECT_EQ(stream.Seek(0, SEEK_ORIGIN_BEGIN), 0);
  stream.Resize(0);
  EXPECT_EQ(stream.GetSize(), 0);
}

TEST_F(FileOutputStreamTest, ResizeLeavesThePointerWhereItWas) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\resize.bin", CREATE_ALWAYS));
  stream.Write("0123456789", 10);
  stream.Seek(8, SEEK_ORIGIN_BEGIN);
  stream.Resize(4);
  EXPECT_EQ(stream.GetSize(), 4);
  EXPECT_EQ(stream.Tell(), 8) << "beyond the new end";
  stream.Write("x", 1);
  EXPECT_EQ(ReadFileBytes(m_device.FsPath("\\resize.bin")), std::string("0123\0\0\0\0x", 9));
  stream.Seek(2, SEEK_ORIGIN_BEGIN);
  stream.Resize(20);
  EXPECT_EQ(stream.GetSize(), 20);
  EXPECT_EQ(stream.Tell(), 2);
  ExpectThrows<IOException>([&] { stream.Resize(-1); }, static_cast<HRESULT>(0x80070083u),
                            "[FileOutputStream::Seek]\\resize.bin, SetFilePointer(offset=-1, dwMethod=0) failed, "
                            "err=131");
  EXPECT_EQ(stream.Tell(), 2);
  EXPECT_EQ(stream.GetSize(), 20);
}

TEST_F(FileOutputStreamTest, ResizeOfAFileThatCannotBeCutThrowsAfterSeekingBack) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\uncut.bin", CREATE_ALWAYS));
  stream.Write("abc", 3);
  int nBefore = stream.Tell();
  bool bRan = RunWhereFilesCannotBeCut([&] {
    ExpectThrows<IOException>([&] { stream.Resize(0); }, static_cast<HRESULT>(0x80070057u),
                              "[FileOutputStream::Resize]\\uncut.bin, SetEndOfFile() failed, err=87");
    EXPECT_EQ(stream.Tell(), nBefore);
  });
  if (!bRan) GTEST_SKIP() << "no system call filter here";
  EXPECT_EQ(stream.GetSize(), 3);
}

TEST_F(FileOutputStreamTest, EveryCallOnADeadHandleFailsWithItsOwnText) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\dead.bin", CREATE_ALWAYS));
  ASSERT_TRUE(CloseHandle(stream.GetHandle()));
  const HRESULT hrInvalidHandle = static_cast<HRESULT>(0x80070006u);
  ExpectThrows<IOException>([&] { stream.Write("abc", 3); }, hrInvalidHandle,
                            "[FileOutputStream::Write]\\dead.bin, WriteFile() failed, err=6");
  ExpectThrows<IOException>([&] { stream.WriteByte(1); }, hrInvalidHandle,
                            "[FileOutputStream::WriteByte]\\dead.bin, WriteFile() failed, err=6");
  ExpectThrows<IOException>([&] { stream.Tell(); }, hrInvalidHandle,
                            "[FileOutputStream::Tell]\\dead.bin, SetFilePointer(0,FILE_CURRENT) failed, err=6");
  ExpectThrows<IOException>([&] { stream.Seek(1, SEEK_ORIGIN_BEGIN); }, hrInvalidHandle,
                            "[FileOutputStream::Seek]\\dead.bin, SetFilePointer(offset=1, dwMethod=0) failed, err=6");
  ExpectThrows<IOException>([&] { stream.GetSize(); }, hrInvalidHandle,
                            "[FileOutputStream::GetSize]\\dead.bin, GetFileSize() failed, err=6");
  ExpectThrows<IOException>([&] { stream.Resize(0); }, hrInvalidHandle,
                            "[FileOutputStream::Tell]\\dead.bin, SetFilePointer(0,FILE_CURRENT) failed, err=6");

  m_capture.Clear();
  EXPECT_FALSE(stream.Flush());
  EXPECT_EQ(m_capture.Text(), "[ERROR][FileOutputStream::Flush]\\dead.bin, FlushFileBuffers() failed, err=6\n");

  m_capture.Clear();
  stream.Close();
  EXPECT_EQ(m_capture.Text(), "[ERROR][FileOutputStream::Close]\\dead.bin, CloseHandle() failed, err=6\n");
  EXPECT_EQ(stream.GetHandle(), nullptr);
  EXPECT_EQ(stream.GetName(), u"");
  m_capture.Clear();
  stream.Close();
  EXPECT_TRUE(m_capture.Lines().empty()) << "closing a closed stream does nothing";
}

TEST_F(FileOutputStreamTest, AWriteToAFullDeviceThrowsTheDiskFullCode) {
  testsupport::SmallTmpfs disk(m_device.FsPath(""), 64);
  if (!disk.Mounted()) GTEST_SKIP() << "no mount namespace or tmpfs here";
  FileOutputStream stream;
  ASSERT_TRUE(stream.Create(u"\\full", CREATE_ALWAYS));
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  ExpectThrows<IOException>([&] { stream.Write("abc", 3); }, static_cast<HRESULT>(0x80070070u),
                            "[FileOutputStream::Write]\\full, WriteFile() failed, err=112");
}

TEST_F(FileOutputStreamTest, TheDestructorClosesTheFile) {
  HANDLE hFile = nullptr;
  {
    FileOutputStream stream;
    ASSERT_TRUE(stream.Create(u"\\scoped.txt", CREATE_ALWAYS));
    hFile = stream.GetHandle();
    stream.Write("s", 1);
  }
  EXPECT_EQ(platform::LookupHandle(hFile), nullptr);
  EXPECT_TRUE(m_capture.Lines().empty());
  EXPECT_EQ(ReadFileBytes(m_device.FsPath("\\scoped.txt")), "s");
}

}  // namespace
