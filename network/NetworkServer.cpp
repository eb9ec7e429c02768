// One network for several devices (see NetworkServer.h).
#include "network/NetworkServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/device.h"

namespace simnet {
namespace {

// A control client has this long to send its request.
constexpr int kRequestTimeoutMilliseconds = 5000;

std::string Problem(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Opens `name` below the directory `dir`, made (mode 0700) when missing,
// never through a link.
platform::UniqueFd OpenSubdir(int dir, const char* name) {
  // An entry that already exists is fine here, because the open below decides whether it is a
  // directory. Other mkdirat failures give back an empty descriptor.
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return platform::UniqueFd();
  return platform::OpenBeneath(dir, name, O_PATH | O_DIRECTORY);
}

// The root of a member: a directory of the user's alone (as a device root
// must be), followed where the user's path leads.
platform::UniqueFd OpenMemberRoot(const std::string& root, std::string* pProblem) {
  platform::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    *pProblem = Problem("cannot open the device root " + root, errno);
    return fd;
  }
  struct stat info;
  // The checks read the opened descriptor rather than the path again, so they hold for the very
  // directory used afterwards. The mask 022 is write permission for group and others: 0755 passes
  // (0755 & 022 is 0), 0775 is refused (020 remains).
  if (::fstat(fd.Get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    *pProblem = "the device root " + root + " is not the user's alone (chmod 700 it)";
    return platform::UniqueFd();
  }
  return fd;
}

const char* Why(RouteReport::What what) {
  switch (what) {
    case RouteReport::What::kDelivered: return "delivered";
    case RouteReport::What::kNoSuchNumber: return "undeliverable: no member has this number";
    case RouteReport::What::kNotRegistered: return "undeliverable: the member is not registered";
    case RouteReport::What::kDetached: return "undeliverable: the member is detached";
    case RouteReport::What::kDropped: return "dropped by a fault";
    case RouteReport::What::kNotRouted: return "not routed";
    case RouteReport::What::kGateway: return "handed to the gateway";
    // Ends in a colon because WithLog prints the report's own `why` directly behind this text.
    case RouteReport::What::kWaiting: return "waiting: ";
    case RouteReport::What::kRefused: return "refused: the member's queue is full";
    case RouteReport::What::kNotRecorded: return "refused: the network could not record it (the sender tries again)";
  }
  return "";
}

// Prints a line for each routed message, then tells the caller's onRouted.
SimNetwork::Options WithLog(SimNetwork::Options options) {
  // The caller's callback is moved into the lambda before the lambda takes its place, so `next` is
  // the old callback and not the wrapper itself.
  options.onRouted = [next = std::move(options.onRouted)](const RouteReport& report) {
    std::printf("network: %s -> %s mr=%u %s%s\n", report.from.c_str(), report.to.c_str(),
                static_cast<unsigned>(report.reference), Why(report.what), report.why.c_str());
    // Flushed per message, since stdout is fully buffered when it goes to a pipe or a file and the
    // line would otherwise show up late.
    std::fflush(stdout);
    if (next) next(report);
  };
  return options;
}

}  // namespace

NetworkServer::NetworkServer(SimNetwork::Options options) : m_options(WithLog(std::move(options))) {}

// Also runs when Open failed early, hence the null checks. The network is stopped first so that
// sends waiting for a device return and JoinSends(true) cannot wait on them forever. Members are
// stopped while m_network still exists, because their threads call into it. After Serve has
// returned, StopMember finds no server and does nothing.
NetworkServer::~NetworkServer() {
  if (m_network) m_network->Stop();
  if (m_gateway) m_gateway->Close();
  JoinSends(true);
  if (m_network) m_network->SetGateway(nullptr);
  m_gateway.reset();
  for (const auto& member : m_members) StopMember(member.get());
}

// The order matters: the control socket comes before the database, so a second server on the same
// folder is turned away before it opens the store. The members come last, because StartMember adds
// a subscriber to m_network.
bool NetworkServer::Open(const std::string& dir, std::string* pProblem) {
  m_dir = dir;
  // Makes the last path component only, so the parent must exist. An existing name is accepted
  // here and must prove to be a directory in the open that follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *pProblem = Problem("cannot make the network's folder " + dir, errno);
    return false;
  }
  platform::UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Valid()) {
    *pProblem = Problem("cannot open the network's folder " + dir, errno);
    return false;
  }
  bool bAlreadyServing = false;
  const std::string socketPath = dir + "/" + kNetworkSocketName;
  if (!m_control.OpenIn(std::move(dirFd), kNetworkSocketName, socketPath, pProblem, &bAlreadyServing)) {
    if (bAlreadyServing) *pProblem = "a network is already serving " + dir + " (stop it first)";
    return false;
  }
  m_store = MessageStore::Open(dir + "/" + kDatabaseFileName, true, pProblem);
  if (!m_store) return false;
  // Works on a copy: m_options stays intact for Status, which reads the queue limit from it. The
  // network gets a plain pointer to the store, which m_store owns.
  SimNetwork::Options options = m_options;
  options.store = m_store.get();
  m_network = std::make_unique<SimNetwork>(std::move(options));
  std::vector<MemberRecord> records;
  std::vector<std::string> problems;
  if (!LoadMembers(dir + "/" + kMembersFileName, &records, &problems, pProblem)) return false;
  // Problems gathered while reading the list are reported but do not stop the server; the records
  // that were read are still served.
  for (const std::string& problem : problems) std::fprintf(stderr, "network: %s\n", problem.c_str());
  for (MemberRecord& record : records) {
    auto member = std::make_unique<Member>();
    member->record = std::move(record);
    std::string problem;
    if (!StartMember(member.get(), &problem)) {
      std::fprintf(stderr, "network: member %s is not served: %s\n", member->record.number.Text().c_str(),
                   problem.c_str());
    }
    // Added even when the start failed. Its server and subscriber are then null, Status shows it
    // as not served, and the next Save writes its record back.
    m_members.push_back(std::move(member));
  }
  return true;
}

// Runs in steps that can fail first and changes the network last: the subscriber is added only
// once the socket is open, so a failed start has none to remove. `server` is set near the end too,
// which lets StopMember tell a served member from one that did not start.
bool NetworkServer::StartMember(Member* member, std::string* pProblem) {
  const MemberRecord& record = member->record;
  const platform::UniqueFd root = OpenMemberRoot(record.root, pProblem);
  if (!root.Valid()) return false;
  platform::UniqueFd run = OpenSubdir(root.Get(), "run");
  member->radioDir = OpenSubdir(root.Get(), "radio");
  if (!run.Valid() || !member->radioDir.Valid()) {
    *pProblem = Problem("cannot open run/ and radio/ of " + record.root + " (a link there is refused)", errno);
    return false;
  }
  auto server = std::make_unique<RadioServer>();
  bool bAlreadyServing = false;
  const std::string socketPath = record.root + "/" + radio::kSocketName;
  if (!server->OpenIn(std::move(run), "radio.sock", socketPath, pProblem, &bAlreadyServing)) return false;
  const std::string number = record.number.Text();
  // The number is captured by value, so the message does not depend on the Member or its record,
  // which Join may replace.
  server->OnProblem([number](const std::string& why) {
    std::fprintf(stderr, "network: closed a connection of %s: %s\n", number.c_str(), why.c_str());
  });
  // The outbox is named through the open descriptor, for example /proc/self/fd/12/outbox.jsonl for
  // descriptor 12. It thus stays in the directory opened above even if the root's path later leads
  // elsewhere. In return, radioDir must stay open, and keep its number, as long as the subscriber
  // may write.
  Subscriber* subscriber = m_network->AddSubscriber(record.number, "/proc/self/fd/" +
                                                                       std::to_string(member->radioDir.Get()) +
                                                                       "/outbox.jsonl");
  member->subscriber = subscriber;
  member->server = std::move(server);
  // The thread uses this plain pointer and not member->server. It stays valid because StopMember
  // joins the thread before it destroys the server.
  RadioServer* raw = member->server.get();
  member->thread = std::thread([this, raw, subscriber] {
    raw->Serve(subscriber, subscriber, [this, subscriber] { m_network->RemoveSubscriber(subscriber); });
  });
  return true;
}

// Pulls the switch, waits for the thread, then frees what the thread was using; another order
// would free the server or the radio directory under it. The subscriber belongs to the network, so
// its pointer is just cleared. A Member must pass through here before it is destroyed, as
// destroying a joinable std::thread ends the process.
void NetworkServer::StopMember(Member* member) {
  if (!member->server) return;
  member->server->StopHandle()->Pull();
  if (member->thread.joinable()) member->thread.join();
  member->server.reset();
  member->subscriber = nullptr;
  member->radioDir.Reset();
}

// Includes members that are not served, so saving the list does not drop them.
std::vector<MemberRecord> NetworkServer::Records() const {
  std::vector<MemberRecord> records;
  for (const auto& member : m_members) records.push_back(member->record);
  return records;
}

bool NetworkServer::Save(std::string* pProblem) {
  return SaveMembers(m_dir + "/" + kMembersFileName, Records(), pProblem);
}

namespace {

// Code 1 with a text and no number or address; an accepted join has code 0, an empty text and both
// of them.
JoinedFrame Refused(std::string text) { return {1, std::move(text), "", ""}; }

}  // namespace

// The root identifies a member: a known root joins again and replaces its record, a new one is
// added. The checks on root, number and address come before the first change, so a request refused
// by them leaves the members as they were.
JoinedFrame NetworkServer::Join(const JoinFrame& request) {
  if (!IsMemberRoot(request.root))
    return Refused("the device root must be an absolute path without control characters");
  std::vector<MemberRecord> others;
  Member* existing = nullptr;
  for (const auto& member : m_members) {
    // Roots are compared as text. The member's own record stays out of `others`, so joining again
    // with the same number or address is no conflict with itself.
    if (member->record.root == request.root) {
      existing = member.get();
    } else {
      others.push_back(member->record);
    }
  }
  MemberRecord record;
  record.root = request.root;
  if (!request.number.empty()) {
    std::optional<Number> number = ParseNumber(request.number);
    if (!number) return Refused("bad number '" + request.number + "' (digits, after + for an international number)");
    for (const MemberRecord& other : others) {
      // Compares the digits alone, so a different kind of number does not make equal digits
      // distinct. Status looks up the queues by these digits as well.
      if (other.number.digits == number->digits) {
        return Refused("the number " + number->Text() + " is another member's (choose another with --number)");
      }
    }
    record.number = *number;
  } else {
    // Without a requested number, a known device keeps the one it has and a new one gets a number
    // chosen against the others.
    record.number = existing ? existing->record.number : FreeNumber(others);
  }
  bool bAddressFree = IsMemberAddress(request.address);
  for (const MemberRecord& other : others) bAddressFree = bAddressFree && other.address != request.address;
  record.address = bAddressFree ? request.address : existing ? existing->record.address : FreeAddress(others);
  if (record.address.empty()) return Refused("every address of 127.0.0.2 to 127.0.0.254 is a member's");

  if (existing) {
    // The old service must end first, because it holds the socket and lock in run/ that
    // StartMember is about to take.
    StopMember(existing);
    existing->record = record;
  } else {
    auto member = std::make_unique<Member>();
    member->record = record;
    // The pointer stays good after the move: the vector takes over the unique_ptr, while the
    // Member itself stays where it is on the heap.
    existing = member.get();
    m_members.push_back(std::move(member));
  }
  std::string problem;
  if (!StartMember(existing, &problem)) {
    StopMember(existing);
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
      if (it->get() == existing) {
        m_members.erase(it);
        break;
      }
    }
    Save(&problem);
    return Refused(problem);
  }
  // A failed save does not undo the join. The member is served now, but a restart would read the
  // list as it was last written.
  if (!Save(&problem)) std::fprintf(stderr, "network: %s\n", problem.c_str());
  std::printf("network: %s joined at %s (%s)\n", record.number.Text().c_str(), record.address.c_str(),
              record.root.c_str());
  std::fflush(stdout);
  if (m_onMembers) m_onMembers(record.number.Text(), true);
  return {0, "", record.number.Text(), record.address};
}

ControlReplyFrame NetworkServer::Leave(const LeaveFrame& request) {
  for (auto it = m_members.begin(); it != m_members.end(); ++it) {
    if ((*it)->record.root != request.root) continue;
    // Copied before the erase, since the log line and the callback still need the number when the
    // Member is gone.
    const std::string number = (*it)->record.number.Text();
    StopMember(it->get());
    m_members.erase(it);
    std::string problem;
    if (!Save(&problem)) std::fprintf(stderr, "network: %s\n", problem.c_str());
    std::printf("network: %s left\n", number.c_str());
    std::fflush(stdout);
    if (m_onMembers) m_onMembers(number, false);
    return {0, ""};
  }
  return {1, "the device is no member of this network"};
}

ControlReplyFrame NetworkServer::Fault(const MemberFaultFrame& request) {
  // Text that is no number matches no member and ends in the last reply, which quotes it as it was
  // sent.
  std::optional<Number> number = ParseNumber(request.number);
  for (const auto& member : m_members) {
    if (number && member->record.number.digits == number->digits) {
      // Listed members can lack a subscriber when their start failed in Open, so this must be
      // checked before the call.
      if (member->subscriber == nullptr) return {1, "the member " + number->Text() + " is not served"};
      return member->subscriber->InjectMemberFault(ControlFaultFrame{request.spec});
    }
  }
  return {1, "no member has the number " + request.number + " (see NETDIR/members)"};
}

// On refusal `fd` closes when this returns; on success the link takes it over through Release.
void NetworkServer::RegisterGateway(platform::UniqueFd fd) {
  if (m_gateway && !m_gateway->Ended()) {
    SendFrame(fd.Get(),
              Encode(ControlReplyFrame{1, "a gateway is already registered with this network (stop it first)"}));
    return;
  }
  // The ended link's closing callback clears the network's gateway. Waiting for that link first
  // keeps a late callback from clearing the new one set below.
  if (m_gateway) m_gateway->Join();
  auto link = std::make_shared<GatewayLink>(
      fd.Release(), [this](const NetworkSendFrame& send) { return m_network->Inject(send); },
      [](const std::string& why) {
        std::fprintf(stderr, "network: closed the gateway's connection: %s\n", why.c_str());
      },
      [this] {
        m_network->SetGateway(nullptr);
        std::printf("network: the gateway left\n");
        std::fflush(stdout);
      });
  // The closing callback leaves m_gateway in place, so the ended link can still be found and
  // joined at the next registration.
  m_gateway = link;
  m_network->SetGateway(link);
  std::printf("network: a gateway registered\n");
  std::fflush(stdout);
  // Started last, so the network already knows the link when the connection begins to work.
  link->Start(Encode(ControlReplyFrame{0, ""}));
}

// Without bAll, a thread is joined only after its flag is set, so the wait is short. With bAll it
// waits for running sends too, so both callers stop the network first.
void NetworkServer::JoinSends(bool bAll) {
  for (auto it = m_sends.begin(); it != m_sends.end();) {
    if (bAll || *it->done) {
      it->thread.join();
      it = m_sends.erase(it);
    } else {
      ++it;
    }
  }
}

void NetworkServer::StartSend(platform::UniqueFd fd, NetworkSendFrame request) {
  // Finished threads are cleared away first, so that the limit counts sends still running: with 16
  // of them, the next one is refused.
  JoinSends(false);
  if (m_sends.size() >= kMaxSendsAtOnce) {
    SendFrame(fd.Get(), Encode(ControlReplyFrame{1, "the network is busy with other sends (try again)"}));
    return;
  }
  // Shared by the thread and its list entry, so the thread's flag does not move when m_sends grows
  // or erases an entry.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread owns the connection and its own copy of the request, as Answer returns at once. The
  // flag is set after the reply is sent, so a thread marked done has no slow work left.
  m_sends.push_back(SendThread{std::thread([this, done, owned = std::move(fd), request = std::move(request)] {
                                 SendFrame(owned.Get(), Encode(m_network->Inject(request)));
                                 *done = true;
                               }),
                               done});
}

NetworkStatusFrame NetworkServer::Status() {
  NetworkStatusFrame status;
  status.queueLimit = static_cast<std::uint32_t>(m_options.queueLimit);
  // The queue sizes are read once for the whole report. The store is null until Open has made it,
  // and then no member shows waiting messages.
  const std::map<std::string, std::size_t> queues = m_store ? m_store->QueueSizes()
                                                            : std::map<std::string, std::size_t>{};
  for (const auto& member : m_members) {
    MemberStatus m;
    m.number = member->record.number.Text();
    m.address = member->record.address;
    m.root = member->record.root;
    if (member->subscriber != nullptr) {
      const Subscriber::Summary summary = member->subscriber->Summarize();
      m.served = 1;
      m.handles = summary.handles;
      m.messageHandles = summary.messageHandles;
      m.outstanding = summary.outstanding;
    }
    // Looked up for members that are not served as well, because messages can wait for them in the
    // store.
    auto queue = queues.find(member->record.number.digits);
    if (queue != queues.end()) m.waiting = static_cast<std::uint32_t>(queue->second);
    status.members.push_back(std::move(m));
    // Checked after the push, so the reply holds at most kMaxStatusMembers entries and later
    // members are left out.
    if (status.members.size() == kMaxStatusMembers) break;
  }
  return status;
}

// Reads one request and either answers it here or moves the connection on to a gateway link or a
// send thread. `owned` closes the connection on each return that has not moved it.
void NetworkServer::Answer(platform::UniqueFd owned) {
  const int fd = owned.Get();
  ucred peer{};
  socklen_t size = sizeof peer;
  // A peer running as another user, or one whose identity cannot be read, is cut off without a
  // reply.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
  radio::FrameReader::Frame frame;
  std::string problem;
  // Serve's own thread waits here, so the timeout limits how long a silent client can hold up the
  // other requests.
  if (!ReadOneFrame(fd, kRequestTimeoutMilliseconds, "the client", &frame, &problem)) return;
  coding::Bytes reply;
  if (frame.kind == kGatewayRegister && frame.payload.empty()) {
    RegisterGateway(std::move(owned));
    return;
  }
  // Both the kind and the payload must fit. A known kind whose payload does not decode falls
  // through to the last branch and is closed without a reply.
  if (NetworkSendFrame send; frame.kind == kNetworkSend && Decode(frame.payload, &send)) {
    StartSend(std::move(owned), std::move(send));
    return;
  }
  if (JoinFrame join; frame.kind == kNetworkJoin && Decode(frame.payload, &join)) {
    reply = Encode(Join(join));
  } else if (LeaveFrame leave; frame.kind == kNetworkLeave && Decode(frame.payload, &leave)) {
    reply = Encode(Leave(leave));
  } else if (MemberFaultFrame fault; frame.kind == kNetworkFault && Decode(frame.payload, &fault)) {
    reply = Encode(Fault(fault));
  } else if (StatusRequestFrame request; frame.kind == kNetworkStatus && Decode(frame.payload, &request)) {
    reply = Encode(Status());
  } else {
    std::fprintf(stderr, "network: closed a control connection: a frame of kind %u that is no request\n",
                 static_cast<unsigned>(frame.kind));
    return;
  }
  SendFrame(fd, reply);
}

void NetworkServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_control.ListenFd(), POLLIN, 0}, {m_control.StopHandle()->WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A signal just restarts the wait; other poll errors leave the loop so that the shutdown
      // below still runs.
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the listener, so a pulled switch wins over connections that are still waiting.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    platform::UniqueFd fd(::accept4(m_control.ListenFd(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept, for instance because the client has already gone, is skipped and the loop
    // goes on.
    if (fd.Valid()) Answer(std::move(fd));
  }
  ::unlink((m_dir + "/" + kNetworkSocketName).c_str());
  m_network->Stop();  // ends the sends waiting for a device
  if (m_gateway) m_gateway->Close();
  JoinSends(true);
  for (const auto& member : m_members) StopMember(member.get());
}

}  // namespace simnet
