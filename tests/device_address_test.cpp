// The device's address file radio/address: what counts as an address, the
// default without the file, writing and clearing it whole, and every file in
// its place that must be refused (malformed, a link, a FIFO, a folder)
// without following, blocking or creating anything. Beside it the tool's
// port check, which tells a listener on the device's address from one on
// another device's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device_address.h"
#include "tests/support/TestSupport.h"
#include "tools/Environment.h"

namespace {

using testsupport::OutsideDir;
using testsupport::TempDevice;

// Binary mode puts the bytes on disk exactly as given, NUL and "\r\n" included, and truncation
// drops what an earlier case wrote. The parent folder must exist already. A failed ASSERT_TRUE
// leaves only this helper; the calling test runs on, already marked as failed.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  // The real stderr is kept as a duplicate before descriptor 2 is pointed at the temporary file,
  // and the flush sends text buffered earlier to its old destination. Redirecting the descriptor
  // rather than the stream also catches output that bypasses stdio.
  StderrCapture() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(m_file), STDERR_FILENO);
  }
  // Restore must come before fclose, so that descriptor 2 is the real standard error again whether
  // or not Text() was called.
  ~StderrCapture() {
    Restore();
    std::fclose(m_file);
  }
  // The first call ends the capture. After dup2 both descriptors share one file offset, which the
  // captured writes leave at the end, hence the rewind; restoring first means no later write can
  // move it while the file is read.
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(m_file);
    // c is an int so that a byte of 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(m_file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  // m_saved is -1 once stderr is back, which makes a second call do nothing. The destructor relies
  // on this after Text(), since the saved descriptor is closed by then.
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }
  std::FILE* m_file;
  int m_saved;
};

TEST(DeviceAddressText, OnlyLoopbackAddressesInPlainDecimal) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", true},     {"127.0.0.254", true},      {"127.1.2.3", true},
      {"127.255.255.254", true}, {"127.0.0.0", false},    {"127.255.255.255", false}, {"128.0.0.2", false},
      {"10.0.0.2", false},       {"127.0.0.02", false},   {"127.0.0.256", false},     {"127.0.0", false},
      {"127.0.0.2.5", false},    {"127.0.0.2 ", false},   {" 127.0.0.2", false},      {"127..0.2", false},
      {"127.0.0.+2", false},     {"127.0.0.-2", false},   {"0x7f.0.0.2", false},      {"", false},
      {"127.0.0.2\n", false},    {"127.0.0.1000", false},
  };
  for (const Case& c : cases) {
    in_addr address{};
    EXPECT_EQ(platform::ParseDeviceAddress(c.text, &address), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      char back[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, &address, back, sizeof back), nullptr);
      // Printing the parsed address must give back the very text, which checks the byte order and
      // that an accepted address has just one spelling.
      EXPECT_EQ(std::string(back), c.text);
    }
  }
}

class DeviceAddressTest : public testing::Test {
 protected:
  std::string FilePath() const { return m_device.Root() + "/radio/address"; }

  // ReadDeviceAddress's result: the address, or "problem: <why>".
  static std::string Read() {
    // Both outcomes are folded into one string, so a single EXPECT_EQ checks success or failure
    // together with the exact text. The prefix keeps a problem from passing for an address.
    std::string address;
    std::string problem;
    if (platform::ReadDeviceAddress(&address, &problem)) return address;
    return "problem: " + problem;
  }

  // What a malformed file (or any unusable one) makes ReadDeviceAddress say.
  std::string MalformedProblem() const {
    return "problem: " + FilePath() +
           " does not hold one loopback address such as 127.0.0.2 on one line; correct it, or remove it to give the "
           "device the address 127.0.0.1";
  }

  TempDevice m_device;
};

TEST_F(DeviceAddressTest, NoFileMeansLoopbackAndNothingIsMade) {
  EXPECT_EQ(Read(), "127.0.0.1");
  EXPECT_FALSE(std::filesystem::exists(m_device.Root() + "/radio")) << "reading made radio/";

  // A device root that does not exist yet has no address file either.
  const std::string missing = m_device.Root() + "/not-yet";
  // The environment belongs to the whole process, so the variable is pointed back at the fixture's
  // root when this part is done.
  setenv("OSTRID_DEVICE", missing.c_str(), 1);
  EXPECT_EQ(Read(), "127.0.0.1");
  EXPECT_FALSE(std::filesystem::exists(missing)) << "reading made the device root";
  std::string problem;
  // Clearing where there is nothing to clear counts as success.
  EXPECT_TRUE(platform::ClearDeviceAddress(&problem)) << problem;
  EXPECT_FALSE(std::filesystem::exists(missing)) << "clearing made the device root";
  setenv("OSTRID_DEVICE", m_device.Root().c_str(), 1);
}

TEST_F(DeviceAddressTest, SetWritesOneLineWholeAndClearRemovesIt) {
  std::string problem;
  ASSERT_TRUE(platform::SetDeviceAddress("127.0.0.2", &problem)) << problem;
  EXPECT_EQ(testsupport::ReadFileBytes(FilePath()), "127.0.0.2\n");
  struct stat st;
  ASSERT_EQ(stat(FilePath().c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, which must let only
  // the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(), "127.0.0.2");

  // A second set goes over an existing file and must replace its line, not add another, since two
  // lines would be malformed.
  ASSERT_TRUE(platform::SetDeviceAddress("127.0.0.3", &problem)) << problem;
  EXPECT_EQ(Read(), "127.0.0.3");
  // Nothing but the file is left in radio/ (no temporary file).
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_device.Root() + "/radio")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"address"});

  ASSERT_TRUE(platform::ClearDeviceAddress(&problem)) << problem;
  EXPECT_FALSE(std::filesystem::exists(FilePath()));
  EXPECT_EQ(Read(), "127.0.0.1");
  EXPECT_TRUE(platform::ClearDeviceAddress(&problem)) << "clearing twice: " << problem;
}

TEST_F(DeviceAddressTest, SetRefusesBadTextAndWritesNothing) {
  for (const char* bad : {"127.0.0.0", "192.168.1.2", "127.0.0.02", "127.0.0.2\n", "localhost", ""}) {
    std::string problem;
    EXPECT_FALSE(platform::SetDeviceAddress(bad, &problem)) << bad;
    std::string expected = "'";
    expected += bad;
    expected += "' is not a loopback address for a device (127.0.0.1 to 127.255.255.254, such as 127.0.0.2)";
    EXPECT_EQ(problem, expected);
  }
  // The text has to be checked before radio/ is created, or a refused call would leave the folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(m_device.Root() + "/radio"));
}

TEST_F(DeviceAddressTest, MalformedFilesAreAFailureNotTheDefault) {
  std::filesystem::create_directory(m_device.Root() + "/radio");
  for (const std::string& text :
       {std::string(""), std::string("\n"), std::string("127.0.0.2\n\n"), std::string("127.0.0.2\r\n"),
        std::string(" 127.0.0.2\n"), std::string("127.0.0.2 \n"), std::string("127.0.0.2\n127.0.0.3\n"),
        std::string("10.0.0.2\n"), std::string("127.0.0.0\n"), std::string("127.000.0.2\n"), std::string("hello\n"),
        std::string("127.0.0.2\0\n", 11)}) {
    WriteText(FilePath(), text);
    EXPECT_EQ(Read(), MalformedProblem()) << "'" << text << "'";
  }
  // A file far longer than any line is not read whole.
  WriteText(FilePath(), std::string(1 << 20, '7'));
  EXPECT_EQ(Read(), MalformedProblem());
  // Without its line feed the line still counts.
  WriteText(FilePath(), "127.0.0.9");
  EXPECT_EQ(Read(), "127.0.0.9");
}

TEST_F(DeviceAddressTest, LinksFifosAndFoldersAreRefused) {
  const std::string hint = "; remove it to give the device the address 127.0.0.1";
  const std::string linkProblem = "problem: " + FilePath() +
                                  " is a symbolic link or lies under one, and device files never follow links" + hint;
  OutsideDir outside;
  WriteText(outside.Target(), "127.0.0.5\n");
  const std::string radio = m_device.Root() + "/radio";

  // The file a link to a good address outside the root.
  std::filesystem::create_directory(radio);
  ASSERT_EQ(symlink(outside.Target().c_str(), FilePath().c_str()), 0);
  EXPECT_EQ(Read(), linkProblem);
  // Setting replaces the link itself, never what it points to.
  std::string problem;
  ASSERT_TRUE(platform::SetDeviceAddress("127.0.0.6", &problem)) << problem;
  EXPECT_EQ(Read(), "127.0.0.6");
  EXPECT_EQ(testsupport::ReadFileBytes(outside.Target()), "127.0.0.5\n");

  // A FIFO without a writer: refused at once.
  ASSERT_EQ(unlink(FilePath().c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that did that
  // would hang here rather than fail.
  ASSERT_EQ(mkfifo(FilePath().c_str(), 0600), 0);
  EXPECT_EQ(Read(), "problem: " + FilePath() + " is not a regular file" + hint);

  // A folder in its place cannot be read, replaced or removed.
  ASSERT_EQ(unlink(FilePath().c_str()), 0);
  ASSERT_EQ(mkdir(FilePath().c_str(), 0700), 0);
  EXPECT_EQ(Read(), "problem: " + FilePath() + " is not a regular file" + hint);
  EXPECT_FALSE(platform::SetDeviceAddress("127.0.0.7", &problem));
  EXPECT_EQ(problem, "cannot write " + FilePath() + ": Is a directory");
  EXPECT_FALSE(platform::ClearDeviceAddress(&problem));
  EXPECT_EQ(problem, "cannot remove " + FilePath() + ": Is a directory");
  // rmdir removes only an empty folder, so this call and the one on radio/ below also show that
  // the refused set left no temporary file in either.
  ASSERT_EQ(rmdir(FilePath().c_str()), 0);

  // radio/ itself a link to an outside folder holding an address file.
  ASSERT_EQ(rmdir(radio.c_str()), 0);
  std::filesystem::create_directory(outside.Path() + "/radio");
  WriteText(outside.Path() + "/radio/address", "127.0.0.5\n");
  ASSERT_EQ(symlink((outside.Path() + "/radio").c_str(), radio.c_str()), 0);
  // Taken after the test's own changes to the outside folder, so any difference later comes from
  // the three calls below.
  const std::set<std::string> before = outside.Snapshot();
  EXPECT_EQ(Read(), linkProblem);
  // Unlike a link at the file itself, which a set replaces, a link at radio/ makes setting and
  // clearing fail, because the write or removal would happen outside the root.
  EXPECT_FALSE(platform::SetDeviceAddress("127.0.0.7", &problem));
  EXPECT_EQ("problem: " + problem, linkProblem);
  EXPECT_FALSE(platform::ClearDeviceAddress(&problem));
  EXPECT_EQ("problem: " + problem, linkProblem);
  EXPECT_EQ(outside.Snapshot(), before) << "something outside the root changed";
}

TEST_F(DeviceAddressTest, ProblemGoesOnceToStandardError) {
  std::filesystem::create_directory(m_device.Root() + "/radio");
  WriteText(FilePath(), "127.0.0.2 # mine\n");
  StderrCapture capture;
  // A failure is returned as an empty string, not as the default address.
  EXPECT_EQ(platform::DeviceAddress(), "");
  EXPECT_EQ(platform::DeviceAddress(), "");
  // The whole output is compared, so a second report from the second call would fail the test.
  // MalformedProblem() carries Read()'s prefix, which is cut off first.
  EXPECT_EQ(capture.Text(), "ERROR " + MalformedProblem().substr(std::string("problem: ").size()) + "\n");

  WriteText(FilePath(), "127.0.0.2\n");
  // An earlier failure must not stick: once the file is corrected, the next call returns its
  // address.
  EXPECT_EQ(platform::DeviceAddress(), "127.0.0.2");
}

// ---- the tool's port check ---------------------------------------------------------

in_addr Ipv4(const char* text) {
  // ASSERT_EQ needs a function returning void, so a bad text is reported with EXPECT_EQ and the
  // function still returns.
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

TEST(ProcNetAddress, ListenerHoldsItsAddressOrAllWhenWildcard) {
  // /proc/net/tcp: 127.0.0.2:27021 and 127.0.0.3:27021 listening, a
  // connection to 127.0.0.4:27021, and 0.0.0.0:5000.
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string tcp = heading +
                          "   0: 0200007F:698D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 222 1\n"
                          "   1: 0300007F:698D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 333 1\n"
                          "   2: 0400007F:698D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 444 1\n"
                          "   3: 00000000:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 555 1\n";
  EXPECT_EQ(tools::ListeningTcpInode(tcp, Ipv4("127.0.0.2"), 27021), 222u);
  EXPECT_EQ(tools::ListeningTcpInode(tcp, Ipv4("127.0.0.3"), 27021), 333u);
  // 0 means that no listener was found.
  EXPECT_EQ(tools::ListeningTcpInode(tcp, Ipv4("127.0.0.1"), 27021), 0u) << "another device's listener";
  EXPECT_EQ(tools::ListeningTcpInode(tcp, Ipv4("127.0.0.4"), 27021), 0u) << "a connection is no listener";
  EXPECT_EQ(tools::ListeningTcpInode(tcp, Ipv4("127.0.0.9"), 5000), 555u) << "0.0.0.0 holds it for everyone";
  // Rows 0 and 1 both listen on this port; without an address the first one is returned.
  EXPECT_EQ(tools::ListeningTcpInode(tcp, 27021), 222u) << "any address";

  // /proc/net/tcp6: [::ffff:127.0.0.2]:27021 and [::]:5001 listening, [::1]:5002.
  const std::string tcp6 = heading +
                           "   0: 0000000000000000FFFF00000200007F:698D 00000000000000000000000000000000:0000 0A "
                           "00000000:00000000 00:00000000 00000000  1000 0 666 1\n"
                           "   1: 00000000000000000000000000000000:1389 00000000000000000000000000000000:0000 0A "
                           "00000000:00000000 00:00000000 00000000  1000 0 777 1\n"
                           "   2: 00000000000000000000000001000000:138A 00000000000000000000000000000000:0000 0A "
                           "00000000:00000000 00:00000000 00000000  1000 0 888 1\n";
  // Each of the four 32-bit words is byte-swapped on its own, so the mapped prefix ::ffff: appears
  // as FFFF0000 before 0200007F.
  EXPECT_EQ(tools::ListeningTcpInode(tcp6, Ipv4("127.0.0.2"), 27021), 666u);
  EXPECT_EQ(tools::ListeningTcpInode(tcp6, Ipv4("127.0.0.3"), 27021), 0u);
  EXPECT_EQ(tools::ListeningTcpInode(tcp6, Ipv4("127.0.0.3"), 5001), 777u);
  EXPECT_EQ(tools::ListeningTcpInode(tcp6, Ipv4("127.0.0.1"), 5002), 0u) << "::1 is not an IPv4 address";
}

}  // namespace
