#include "daemon/PeerUserCheck.h"

#include <cerrno>

#include "core/TraceLog.h"
#include "daemon/RegUtil.h"
#include "utils/SocketInputStream.h"

namespace {

constexpr const char* kFuncName = "AdmitPeer";

bool SameEnd(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

PeerUserPolicy ReadPeerUserPolicy() {
  PeerUserPolicy policy;
  DWORD dwCheck = 1;
  if (!RegUtil::GetDword(HKEY_CURRENT_USER, kOstridSettingsPath, kCheckPeerUserSetting, &dwCheck)) dwCheck = 1;
  policy.bCheck = dwCheck != 0;
  policy.bTestKitMode = GetSettingDword(u"RunWmaTck") != 0;
  policy.nDaemonUid = platform::EffectiveUid();
  return policy;
}

PeerLookup LookUpPeer(platform::TcpSocketQuery& query, SOCKET socket) {
  PeerLookup lookup;
  lookup.nErr = query.QueryPeer(socket, &lookup.info);
  if (lookup.nErr == ENOTCONN) lookup.nErr = ENOENT;  // reset before it could be asked about
  if (lookup.nErr != 0) return lookup;
  sockaddr_in own{};
  sockaddr_in peer{};
  socklen_t nOwnLen = sizeof own;
  socklen_t nPeerLen = sizeof peer;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &nOwnLen) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0 ||
      lookup.info.state == platform::kTcpListen || !SameEnd(lookup.info.local, peer) ||
      !SameEnd(lookup.info.remote, own)) {
    lookup.nErr = ENOENT;
  }
  return lookup;
}

PeerVerdict DecidePeer(const PeerUserPolicy& policy, const PeerLookup& lookup) {
  if (!policy.bCheck) return PeerVerdict::kServe;
  if (lookup.nErr == ENOENT) return policy.bTestKitMode ? PeerVerdict::kServe : PeerVerdict::kServeIfSilent;
  if (lookup.nErr != 0) return PeerVerdict::kRefuseQueryFailed;
  if (lookup.info.inode == 0) return PeerVerdict::kServeIfSilent;
  return lookup.info.uid == policy.nDaemonUid ? PeerVerdict::kServe : PeerVerdict::kRefuseOtherUser;
}

bool AdmitPeer(const PeerUserPolicy& policy, const PeerLookup& lookup, SocketInputStream& in,
               const std::string& strClient) {
  switch (DecidePeer(policy, lookup)) {
    case PeerVerdict::kServe: return true;
    case PeerVerdict::kServeIfSilent:
      if (!in.WaitForByte()) return true;
      TraceLog_Printf(TRACE_LEVEL_ERROR, kFuncName, false, true,
                      "client(%s) closed before its user could be checked, connection refused", strClient.c_str());
      return false;
    case PeerVerdict::kRefuseOtherUser:
      TraceLog_Printf(TRACE_LEVEL_ERROR, kFuncName, false, true,
                      "client(%s) runs as uid=%u, not the daemon's uid=%u, connection refused", strClient.c_str(),
                      static_cast<unsigned>(lookup.info.uid), static_cast<unsigned>(policy.nDaemonUid));
      return false;
    case PeerVerdict::kRefuseQueryFailed: break;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, kFuncName, false, true,
                  "sock_diag query for client(%s) failed, error=%d, connection refused (its user cannot be checked; "
                  "CheckPeerUser 0 turns the check off)",
                  strClient.c_str(), platform::WinsockErrorFromErrno(lookup.nErr));
  return false;
}
