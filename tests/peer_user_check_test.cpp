// The IPC server's peer user check: the rules as a table over a fake lookup
// (a second user cannot be had in the tests, which run as one uid, or as the
// only uid mapped in their user namespace), what the kernel answers for real
// loopback connections, and the lines and outcomes of AdmitPeer on real
// connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/PeerUserCheck.h"
#include "daemon/SocketConn.h"
#include "platform/socket_diag.h"
#include "tests/support/TestSupport.h"
#include "utils/SocketInputStream.h"

using testsupport::DebugCapture;

namespace {

constexpr std::uint32_t kDaemonUid = 1000;

PeerLookup Found(std::uint32_t nUid, std::uint32_t nInode) {
  PeerLookup lookup;
  lookup.info.state = platform::kTcpEstablished;
  lookup.info.uid = nUid;
  lookup.info.inode = nInode;
  return lookup;
}

PeerLookup Failed(int nErr) {
  PeerLookup lookup;
  lookup.nErr = nErr;
  return lookup;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return ntohs(address.sin_port);
}

// A listening SocketConn on 127.0.0.1, one client connected to it and the
// accepted socket.
struct Connection {
  Connection() {
    listener.Create();
    EXPECT_EQ(listener.Bind("127.0.0.1", 0), 0);
    listener.Listen(7);
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(LocalPort(listener.GetSocket())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    DebugCapture quiet;  // the accept line is not what these tests look at
    server = listener.Accept(clientText);
  }
  ~Connection() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  void CloseClient() {
    close(client);
    client = -1;
  }
  SocketConn listener;
  int client = -1;
  int server = -1;
  std::string clientText;
};

}  // namespace

// ---- the rules -----------------------------------------------------------------

TEST(DecidePeer, FollowsTheRulesInOrder) {
  struct Case {
    const char* pszName;
    bool bCheck;
    bool bTestKitMode;
    PeerLookup lookup;
    PeerVerdict verdict;
  };
  const Case kCases[] = {
      {"own user", true, false, Found(kDaemonUid, 42), PeerVerdict::kServe},
      {"another user", true, false, Found(kDaemonUid + 1, 42), PeerVerdict::kRefuseOtherUser},
      {"root is another user", true, false, Found(0, 42), PeerVerdict::kRefuseOtherUser},
      {"socket held by no process", true, false, Found(kDaemonUid, 0), PeerVerdict::kServeIfSilent},
      {"TIME_WAIT reads as root", true, false, Found(0, 0), PeerVerdict::kServeIfSilent},
      {"no socket at the other end", true, false, Failed(ENOENT), PeerVerdict::kServeIfSilent},
      {"sock_diag not allowed", true, false, Failed(EPERM), PeerVerdict::kRefuseQueryFailed},
      {"sock_diag missing", true, false, Failed(EPROTONOSUPPORT), PeerVerdict::kRefuseQueryFailed},
      {"test kit: remote harness", true, true, Failed(ENOENT), PeerVerdict::kServe},
      {"test kit: another local user", true, true, Found(kDaemonUid + 1, 42), PeerVerdict::kRefuseOtherUser},
      {"test kit: own user", true, true, Found(kDaemonUid, 42), PeerVerdict::kServe},
      {"test kit: sock_diag not allowed", true, true, Failed(EPERM), PeerVerdict::kRefuseQueryFailed},
      {"check off: another user", false, false, Found(kDaemonUid + 1, 42), PeerVerdict::kServe},
      {"check off: sock_diag not allowed", false, false, Failed(EPERM), PeerVerdict::kServe},
      {"check off: gone", false, true, Found(0, 0), PeerVerdict::kServe},
  };
  for (const Case& c : kCases) {
    PeerUserPolicy policy;
    policy.bCheck = c.bCheck;
    policy.bTestKitMode = c.bTestKitMode;
    policy.nDaemonUid = kDaemonUid;
    EXPECT_EQ(DecidePeer(policy, c.lookup), c.verdict) << c.pszName;
  }
}

TEST(ReadPeerUserPolicy, TheCheckIsOnUnlessTheSettingIsZero) {
  testsupport::TempDevice device;
  EXPECT_TRUE(ReadPeerUserPolicy().bCheck);  // absent
  EXPECT_FALSE(ReadPeerUserPolicy().bTestKitMode);
  EXPECT_EQ(ReadPeerUserPolicy().nDaemonUid, platform::EffectiveUid());
  for (DWORD dwValue : {DWORD{1}, DWORD{2}, DWORD{0}}) {
    testsupport::WriteSettingDword(kCheckPeerUserSetting, dwValue);
    EXPECT_EQ(ReadPeerUserPolicy().bCheck, dwValue != 0) << dwValue;
  }
  testsupport::WriteSettingDword(u"RunWmaTck", 1);
  EXPECT_TRUE(ReadPeerUserPolicy().bTestKitMode);
}

// ---- what the kernel says -----------------------------------------------------------

TEST(LookUpPeer, FindsTheClientsSocketAndItsOwner) {
  Connection c;
  platform::TcpSocketQuery query;
  PeerLookup lookup = LookUpPeer(query, c.server);
  ASSERT_EQ(lookup.nErr, 0) << "sock_diag: " << lookup.nErr;
  EXPECT_EQ(lookup.info.state, platform::kTcpEstablished);
  EXPECT_EQ(lookup.info.uid, platform::EffectiveUid());
  EXPECT_NE(lookup.info.inode, 0u);
  EXPECT_EQ(ntohs(lookup.info.local.sin_port), LocalPort(c.client));
  EXPECT_EQ(ntohs(lookup.info.remote.sin_port), LocalPort(c.listener.GetSocket()));
}

TEST(LookUpPeer, AClosedClientIsHeldByNoProcess) {
  for (bool bReset : {false, true}) {
    SCOPED_TRACE(bReset ? "reset" : "closed");
    Connection c;
    if (bReset) {
      linger abortive{1, 0};
      setsockopt(c.client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    c.CloseClient();
    platform::TcpSocketQuery query;
    PeerLookup lookup = LookUpPeer(query, c.server);
    PeerUserPolicy policy;
    policy.nDaemonUid = platform::EffectiveUid();
    EXPECT_EQ(DecidePeer(policy, lookup), PeerVerdict::kServeIfSilent) << lookup.nErr << " " << lookup.info.inode;
  }
}

TEST(TcpSocketQuery, AListeningSocketShowsItsBacklog) {
  Connection c;
  sockaddr_in own{};
  socklen_t len = sizeof own;
  getsockname(c.listener.GetSocket(), reinterpret_cast<sockaddr*>(&own), &len);
  sockaddr_in none{};
  none.sin_family = AF_INET;
  platform::TcpSocketQuery query;
  platform::TcpSocketInfo info;
  ASSERT_EQ(query.Query(own, none, &info), 0);
  EXPECT_EQ(info.state, platform::kTcpListen);
  EXPECT_EQ(info.wqueue, 7u);
  // The listening socket is no peer: LookUpPeer passes over such answers.
  sockaddr_in elsewhere = own;
  elsewhere.sin_port = htons(1);
  EXPECT_EQ(query.Query(elsewhere, own, &info), ENOENT);
}

// ---- AdmitPeer ---------------------------------------------------------------------

TEST(AdmitPeer, RefusesWithOneLineAndServesOwnOrSilentPeers) {
  struct Case {
    const char* pszName;
    PeerLookup lookup;
    const char* pszSent;  // what the client sends before it closes (nullptr: it stays)
    bool bAdmitted;
    std::string line;  // after "[ERROR][AdmitPeer]client(<client>)"
  };
  const std::uint32_t nUid = platform::EffectiveUid();
  const Case kCases[] = {
      {"own user", Found(nUid, 42), nullptr, true, ""},
      {"another user", Found(nUid + 1, 42), nullptr, false,
       " runs as uid=" + std::to_string(nUid + 1) + ", not the daemon's uid=" + std::to_string(nUid) +
           ", connection refused\n"},
      {"gone after sending", Failed(ENOENT), "\x02\x04", false,
       " closed before its user could be checked, connection refused\n"},
      {"gone without sending", Found(0, 0), "", true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    Connection conn;
    if (c.pszSent != nullptr) {
      ASSERT_EQ(send(conn.client, c.pszSent, std::strlen(c.pszSent), 0), static_cast<ssize_t>(std::strlen(c.pszSent)));
      conn.CloseClient();
    }
    PeerUserPolicy policy;
    policy.nDaemonUid = nUid;
    SocketInputStream in(conn.server);
    DebugCapture debug;
    EXPECT_EQ(AdmitPeer(policy, c.lookup, in, conn.clientText), c.bAdmitted);
    EXPECT_EQ(debug.Text(), c.line.empty() ? "" : "[ERROR][AdmitPeer]client(" + conn.clientText + ")" + c.line);
  }
}

TEST(AdmitPeer, ASilentPeerIsServedAsBefore) {
  // Nothing was consumed: the first read meets the end and reports it once.
  Connection c;
  c.CloseClient();
  PeerUserPolicy policy;
  SocketInputStream in(c.server);
  DebugCapture debug;
  ASSERT_TRUE(AdmitPeer(policy, Failed(ENOENT), in, c.clientText));
  EXPECT_EQ(in.ReadByte(), -1);
  EXPECT_EQ(debug.Text(),
            "[ERROR][SocketInputStream::Read]Socket recv() failed, connection has been gracefully closed, err=0\n");
}

TEST(AdmitPeer, AFailedQueryNamesTheErrorAndTheSetting) {
  Connection c;
  PeerUserPolicy policy;
  SocketInputStream in(c.server);
  DebugCapture debug;
  EXPECT_FALSE(AdmitPeer(policy, Failed(EPERM), in, c.clientText));
  EXPECT_EQ(debug.Text(), "[ERROR][AdmitPeer]sock_diag query for client(" + c.clientText +
                              ") failed, error=10013, connection refused (its user cannot be checked; "
                              "CheckPeerUser 0 turns the check off)\n");
}
