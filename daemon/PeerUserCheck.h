// Which local users the IPC server serves: outside test-kit mode only
// processes of the daemon's own user. The kernel tells who owns the socket at
// the other end of a loopback connection (platform/socket_diag.h); the setting
// CheckPeerUser (REG_DWORD under HKCU\Software\Ostrid, default 1, read when
// the server starts) set to 0 turns the check off.
//
// The rules, in order:
//   - the check is off: serve;
//   - the kernel cannot be asked (sock_diag not allowed or missing): refuse,
//     since the owner cannot be learned; the line names the setting that
//     turns the check off;
//   - no socket of this host is at the other end: in test-kit mode a remote
//     test harness, served as before; otherwise the peer has gone (reset),
//     handled as below;
//   - the peer's socket is held by no process any more (closed, TIME_WAIT):
//     nobody can be asked, so the connection is served only when it holds
//     nothing but its end (then serving it acts on nothing); a connection
//     that holds bytes is refused;
//   - the peer's process runs as the daemon's user: serve; as another: refuse.
// A refused connection is closed by its thread after one ERROR line under
// "AdmitPeer".
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket_diag.h"
#include "platform/win_types.h"
#include "platform/winsock.h"

class SocketInputStream;

// The setting that turns the check off (0) or on (anything else, or absent).
inline constexpr const WCHAR* kCheckPeerUserSetting = u"CheckPeerUser";

struct PeerUserPolicy {
  bool bCheck = true;         // CheckPeerUser
  bool bTestKitMode = false;  // RunWmaTck non-zero
  std::uint32_t nDaemonUid = 0;
};

// The policy from the settings and the daemon's effective uid.
PeerUserPolicy ReadPeerUserPolicy();

// What the kernel said about the socket at the other end of a connection.
struct PeerLookup {
  // 0: found (info filled); ENOENT: no socket of this host is at the other
  // end; any other errno value: the question could not be asked.
  int nErr = 0;
  platform::TcpSocketInfo info;
};

// Asks the kernel about the peer of the connected socket. An answer for
// another socket than the peer's (a listening one, other ends) and a
// connection already reset read as ENOENT.
PeerLookup LookUpPeer(platform::TcpSocketQuery& query, SOCKET socket);

enum class PeerVerdict {
  kServe,
  kServeIfSilent,      // served only when the connection holds nothing but its end
  kRefuseOtherUser,    // a process of another user
  kRefuseQueryFailed,  // the owner could not be learned
};

// The rules above, as a pure function of the policy and the lookup.
PeerVerdict DecidePeer(const PeerUserPolicy& policy, const PeerLookup& lookup);

// Applies the rules to an accepted connection whose peer was looked up:
// true when it is to be served. A refusal writes one ERROR line naming
// strClient. For kServeIfSilent it waits, through `in`, for the connection's
// first byte or its end; nothing is consumed, so serving goes on as if
// nothing had been asked.
bool AdmitPeer(const PeerUserPolicy& policy, const PeerLookup& lookup, SocketInputStream& in,
               const std::string& strClient);
