// One network for several devices (`ostrid network serve`): the members, each
// served at its own <root>/run/radio.sock through its Subscriber, the
// routing between them (SimNetwork), and the network's control socket
// NETDIR/network.sock where devices join and leave and faults are set per
// member (network/ControlProtocol.h). The member list is kept in
// NETDIR/members (network/Members.h), so a restarted network serves the same
// members; the messages it takes, and those that wait for a member, in
// NETDIR/network.db (network/MessageStore.h), so a restart loses none.
//
// Contract:
// - One network a folder: the server holds NETDIR/network.sock.lock.
// - A member is served only while nothing else serves its device (its
//   run/radio.sock.lock); its socket is made in run/ opened beneath its root,
//   never through a link, and a root that is not the user's alone is refused.
// - A member leaving, its root vanishing or its daemon dying touches no
//   other member; a frame a member's connection refuses ends that connection
//   only, with one line on standard error naming the member.
// - Each connection is bound to the member whose socket it came in on, so a
//   member can neither send as another nor reach another's handles. Only the
//   network's own user may use the control socket.
// - Control requests are handled one at a time on the thread that runs
//   Serve, but for kNetworkSend, which waits for the member's device and so
//   runs on a thread of its own (at most kMaxSendsAtOnce at once; more are
//   refused with a reply); routing runs on the members' connection threads.
// - One gateway at a time (network/Gateway.h): a second registration is
//   refused while the first one's connection lives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/Gateway.h"
#include "network/Members.h"
#include "network/MessageStore.h"
#include "network/RadioLink.h"
#include "network/SimNetwork.h"
#include "platform/posix_io.h"

namespace simnet {

// The control socket's name in NETDIR, and the member list's.
inline constexpr const char* kNetworkSocketName = "network.sock";
inline constexpr const char* kMembersFileName = "members";
// The most kNetworkSend requests served at once.
inline constexpr std::size_t kMaxSendsAtOnce = 16;

class NetworkServer {
 public:
  // `options` are the network's; Open gives it NETDIR's store.
  explicit NetworkServer(SimNetwork::Options options);
  // Stops every member's service.
  ~NetworkServer();
  NetworkServer(const NetworkServer&) = delete;
  NetworkServer& operator=(const NetworkServer&) = delete;

  // Takes NETDIR (created, mode 0700, when missing), listens at its socket,
  // opens its network.db and serves the members its list holds (a member whose root cannot be
  // served is kept in the list and named on standard error). False with one
  // line in *pProblem.
  bool Open(const std::string& dir, std::string* pProblem);

  // Answers control requests until the stop switch is pulled. REQUIRES: Open
  // succeeded.
  void Serve();

  // Tells `onMembers` of each member that joins (true) or leaves (false),
  // on the thread that runs Serve. REQUIRES: called before Open.
  void OnMembersChanged(std::function<void(const std::string& number, bool bJoined)> onMembers) {
    m_onMembers = std::move(onMembers);
  }

  std::shared_ptr<StopSwitch> StopHandle() const { return m_control.StopHandle(); }

  // The requests, also for tests without a socket.
  JoinedFrame Join(const JoinFrame& request);
  ControlReplyFrame Leave(const LeaveFrame& request);
  ControlReplyFrame Fault(const MemberFaultFrame& request);
  ControlReplyFrame Send(const NetworkSendFrame& request) { return m_network->Inject(request); }
  NetworkStatusFrame Status();

 private:
  struct Member {
    MemberRecord record;
    Subscriber* subscriber = nullptr;  // while served
    platform::UniqueFd radioDir;       // <root>/radio, for the outbox
    std::unique_ptr<RadioServer> server;
    std::thread thread;
  };

  // Serves a member at its root; false with the problem.
  bool StartMember(Member* member, std::string* pProblem);
  void StopMember(Member* member);
  bool Save(std::string* pProblem);
  void Answer(platform::UniqueFd fd);
  // Makes the connection `fd` the network's gateway, or refuses it.
  void RegisterGateway(platform::UniqueFd fd);
  // Serves a kNetworkSend on a thread of its own.
  void StartSend(platform::UniqueFd fd, NetworkSendFrame request);
  // Waits for the send threads that are done (all, with bAll).
  void JoinSends(bool bAll);
  std::vector<MemberRecord> Records() const;

  SimNetwork::Options m_options;
  std::unique_ptr<MessageStore> m_store;  // outlives m_network
  std::unique_ptr<SimNetwork> m_network;  // made by Open
  std::string m_dir;
  RadioServer m_control;  // NETDIR/network.sock, its lock and listener
  std::vector<std::unique_ptr<Member>> m_members;
  std::shared_ptr<GatewayLink> m_gateway;
  struct SendThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<SendThread> m_sends;
  std::function<void(const std::string&, bool)> m_onMembers;
};

}  // namespace simnet
