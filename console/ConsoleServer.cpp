// The console's HTTP server (see ConsoleServer.h).
#include "console/ConsoleServer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <set>
#include <thread>

#include <httplib.h>

#include "console/ConsoleApi.h"
#include "console/ConsolePage.h"
#include "network/MessageStore.h"
#include "network/NetworkServer.h"
#include "network/RadioLink.h"
#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/posix_io.h"

namespace console {
namespace {

// A send waits for the member's device (at most 30 s); this leaves room.
constexpr int kSendTimeoutMilliseconds = 45000;
constexpr int kFaultTimeoutMilliseconds = 15000;
// Threads beyond the streams' own, for everything else.
constexpr std::size_t kSpareThreads = 16;
// The most events one write of a stream carries.
constexpr std::size_t kEventsPerWrite = 500;
// A snapshot larger than this is not read.
constexpr std::size_t kMaxSnapshotBytes = 64 * 1024;
// How long the member list waits for the network's status.
constexpr int kStatusTimeoutMilliseconds = 3000;
// The least time between two writes of events to one stream.
constexpr std::chrono::milliseconds kWriteGap{10};
// The most events waiting for the fan-out thread; past it the streams read
// the log.
constexpr std::size_t kFanQueueLimit = 4096;
// How often the network's records are read for changes, and how many at once.
constexpr std::chrono::milliseconds kFollowPeriod{100};
constexpr std::size_t kChangesPerRead = 1000;

bool SameInConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void SendJson(httplib::Response& res, int status, const Json& json) {
  res.status = status;
  res.set_content(json.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, const ApiError& error) { SendJson(res, error.status, ErrorJson(error.message)); }

// The daemon's status snapshot below `root`, opened beneath it.
std::optional<status::Snapshot> ReadSnapshot(const std::string& root) {
  platform::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return std::nullopt;
  platform::UniqueFd file = platform::OpenBeneath(dir.Get(), platform::paths::kDaemonStatus, O_RDONLY | O_NONBLOCK);
  if (!file.Valid()) return std::nullopt;
  std::string text;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(file.Get(), piece, sizeof piece);
    if (n <= 0) break;
    text.append(piece, static_cast<std::size_t>(n));
    if (text.size() > kMaxSnapshotBytes) return std::nullopt;
  }
  return status::DecodeSnapshot(text);
}

// An event as a stream writes it: its id and its text, made once for all.
struct ReadyEvent {
  std::int64_t id = 0;
  std::shared_ptr<const std::string> text;
};

// One event stream: its bounded queue, filled by the fan-out thread.
struct Stream {
  platform::Mutex mutex;
  platform::CondVar wake;
  std::deque<ReadyEvent> queue OSTRID_GUARDED_BY(mutex);
  bool bBehind OSTRID_GUARDED_BY(mutex) = false;  // the queue overflowed: read the log
  bool bStopping OSTRID_GUARDED_BY(mutex) = false;
  std::size_t capacity = 0;
  // The stream's thread only:
  std::int64_t lastSent = 0;
  std::chrono::steady_clock::time_point lastWrite;
  std::chrono::steady_clock::time_point lastEvents;  // the last write of events
  bool bGreeted = false;

  // The fan-out's side: never waits on the stream's client.
  void Push(const std::vector<ReadyEvent>& events) OSTRID_EXCLUDES(mutex) {
    platform::MutexLock lock(&mutex);
    if (bBehind) return;
    if (queue.size() + events.size() > capacity) {
      queue.clear();
      bBehind = true;
      wake.NotifyOne();
    } else {
      // The stream's thread waits for events only on an empty queue.
      if (queue.empty()) wake.NotifyOne();
      queue.insert(queue.end(), events.begin(), events.end());
    }
  }
  // Some events did not reach the queue: the stream reads the log instead.
  void FallBehind() OSTRID_EXCLUDES(mutex) {
    platform::MutexLock lock(&mutex);
    queue.clear();
    bBehind = true;
    wake.NotifyOne();
  }
};

}  // namespace

struct ConsoleServer::Impl {
  explicit Impl(ConsoleOptions given) : options(std::move(given)) {}

  ConsoleOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<std::size_t> streamCount{0};
  platform::Mutex mutex;
  std::set<std::shared_ptr<Stream>> streams OSTRID_GUARDED_BY(mutex);
  bool bStopping OSTRID_GUARDED_BY(mutex) = false;
  platform::CondVar stopWake;  // with mutex: the follower's sleep
  bool bStarted = false;
  std::thread follower;

  // The log's events on their way to the streams. The log's listener (on
  // the network's thread that routed the message) only appends here; the
  // fan-out thread makes each event's text once and hands it to every
  // stream, so the network never waits for the streams nor their count.
  platform::Mutex fanMutex;
  platform::CondVar fanWake;
  std::vector<simnet::LoggedEvent> fanQueue OSTRID_GUARDED_BY(fanMutex);
  bool bFanOverflow OSTRID_GUARDED_BY(fanMutex) = false;  // some were not kept: the streams read the log
  bool bFanStopping OSTRID_GUARDED_BY(fanMutex) = false;
  std::uint64_t subscription = 0;
  std::thread fanOut;

  bool HostAllowed(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string& name :
         {options.host, std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]")}) {
      if (host == name + suffix) return true;
    }
    return false;
  }

  // Host, Origin and token; true when the request may go on.
  bool Admit(const httplib::Request& req, httplib::Response& res) const {
    if (!HostAllowed(req.get_header_value("Host"))) {
      SendError(res, {403, "the Host header must be " + options.host + ":" + std::to_string(port) +
                               " (open the address ostrid network serve printed)"});
      return false;
    }
    const bool bChanges = req.method != "GET" && req.method != "HEAD";
    if (bChanges) {
      const std::string origin = req.get_header_value("Origin");
      if (!origin.empty() && (origin.rfind("http://", 0) != 0 || !HostAllowed(origin.substr(7)))) {
        SendError(res, {403, "requests from another origin may not change anything here"});
        return false;
      }
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (!site.empty() && site != "same-origin" && site != "none") {
        SendError(res, {403, "requests from another site may not change anything here"});
        return false;
      }
    }
    if (IsStatic(req.path)) return true;
    std::string token = req.get_header_value("X-Ostrid-Token");
    if (token.empty()) token = req.get_param_value("token");
    if (!SameInConstantTime(token, options.token)) {
      SendError(res, {401, "a token is needed: open the address ostrid network serve printed (it ends in ?token=...)"});
      return false;
    }
    return true;
  }

  static bool IsStatic(const std::string& path) { return path == "/console.js" || path == "/console.css"; }

  std::vector<MemberView> Members() const {
    std::vector<simnet::MemberRecord> records;
    std::vector<std::string> problems;
    std::string problem;
    simnet::LoadMembers(options.netDir + "/" + simnet::kMembersFileName, &records, &problems, &problem);
    const std::vector<simnet::MemberStatus> statuses = NetworkStatus();
    std::vector<MemberView> members;
    for (simnet::MemberRecord& record : records) {
      MemberView view;
      view.snapshot = ReadSnapshot(record.root);
      for (const simnet::MemberStatus& status : statuses) {
        if (status.number == record.number.Text()) view.network = status;
      }
      view.record = std::move(record);
      members.push_back(std::move(view));
    }
    return members;
  }

  // Calls the network's control socket: the reply, or an error.
  std::optional<ApiError> Call(const coding::Bytes& request, int timeout, simnet::ControlReplyFrame* pReply) const {
    radio::FrameReader::Frame frame;
    std::string problem;
    switch (simnet::CallSocket(options.netDir + "/" + simnet::kNetworkSocketName, request, timeout, &frame, &problem)) {
      case simnet::ControlStatus::kNotRunning:
        return ApiError{503, "the network is not running (start it with: ostrid network serve)"};
      case simnet::ControlStatus::kFailed: return ApiError{503, problem};
      case simnet::ControlStatus::kAnswered: break;
    }
    if (frame.kind != simnet::kControlReply || !simnet::Decode(frame.payload, pReply)) {
      return ApiError{502, "the network answered with a frame it should not have sent"};
    }
    return std::nullopt;
  }

  // What the network says of its members; none when it does not answer.
  std::vector<simnet::MemberStatus> NetworkStatus() const {
    radio::FrameReader::Frame frame;
    std::string problem;
    simnet::NetworkStatusFrame status;
    if (simnet::CallSocket(options.netDir + "/" + simnet::kNetworkSocketName,
                           simnet::Encode(simnet::StatusRequestFrame{}), kStatusTimeoutMilliseconds, &frame,
                           &problem) != simnet::ControlStatus::kAnswered ||
        frame.kind != simnet::kNetworkStatusReply || !simnet::Decode(frame.payload, &status)) {
      return {};
    }
    return status.members;
  }

  // Until Stop: reads the changes of NETDIR/network.db's records on a
  // connection of its own and tells the log of each.
  void Follow();
  // The log's listener: never waits.
  void Fan(const simnet::LoggedEvent& event) OSTRID_EXCLUDES(fanMutex);
  // Until Stop: hands the fanned events to the streams.
  void FanOut();
  void Routes();
  void Events(const httplib::Request& req, httplib::Response& res);
  bool WriteEvents(Stream& stream, httplib::DataSink& sink);
  std::string EventText(const simnet::LoggedEvent& event) const;
};

std::string ConsoleServer::Impl::EventText(const simnet::LoggedEvent& event) const {
  std::string data;
  const char* name = "member";
  if (event.what == simnet::LoggedEvent::What::kMessage) {
    std::optional<simnet::LoggedMessage> message = options.log->Message(event.messageId);
    if (!message) return "";
    name = "message";
    data = MessageJson(*message).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    data = Json{{"number", event.member},
                {"change", event.what == simnet::LoggedEvent::What::kMemberJoined ? "joined" : "left"}}
               .dump();
  }
  return "id: " + std::to_string(event.id) + "\nevent: " + name + "\ndata: " + data + "\n\n";
}

// One turn of a stream: waits (at most a second) for events, writes them or
// a heartbeat when one is due. False when the stream is over.
bool ConsoleServer::Impl::WriteEvents(Stream& stream, httplib::DataSink& sink) {
  std::string out;
  if (!stream.bGreeted) {
    stream.bGreeted = true;
    out = "retry: 1000\n: connected\n\n";
  }
  std::vector<ReadyEvent> ready;
  bool bBehind = false;
  {
    platform::MutexLock lock(&stream.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (out.empty() && stream.queue.empty() && !stream.bBehind && !stream.bStopping) {
      if (!stream.wake.WaitUntil(&stream.mutex, deadline)) break;
    }
    // At most a write of events per kWriteGap: in a burst each stream
    // writes what gathered meanwhile at once, not a write per event; the
    // first after a quiet spell goes at once.
    const auto due = stream.lastEvents + kWriteGap;
    while (out.empty() && !stream.bStopping && std::chrono::steady_clock::now() < due) {
      if (!stream.wake.WaitUntil(&stream.mutex, due)) break;
    }
    if (stream.bStopping) return false;
    bBehind = stream.bBehind;
    if (!bBehind) {
      ready.assign(stream.queue.begin(), stream.queue.end());
      stream.queue.clear();
    }
  }
  if (bBehind) {
    bool bGap = false;
    std::vector<simnet::LoggedEvent> events = options.log->EventsAfter(stream.lastSent, kEventsPerWrite, &bGap);
    if (bGap) out += "event: reset\ndata: {}\n\n";
    if (events.size() < kEventsPerWrite) {
      // Caught up: what comes from now on is in the queue. An event the
      // queue refused before this is in the log, so the log is read once
      // more; one both read and queued is sent once (the id check below).
      {
        platform::MutexLock lock(&stream.mutex);
        stream.bBehind = false;
      }
      const std::int64_t after = events.empty() ? stream.lastSent : events.back().id;
      for (simnet::LoggedEvent& event : options.log->EventsAfter(after, kEventsPerWrite, &bGap)) {
        events.push_back(std::move(event));
      }
    }
    for (const simnet::LoggedEvent& event : events) {
      ready.push_back({event.id, std::make_shared<const std::string>(EventText(event))});
    }
  }
  bool bEvents = false;
  for (const ReadyEvent& event : ready) {
    if (event.id <= stream.lastSent) continue;
    out += *event.text;
    stream.lastSent = event.id;
    bEvents = true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (bEvents) stream.lastEvents = now;
  if (out.empty() && now - stream.lastWrite >= options.heartbeat) out = ": heartbeat\n\n";
  if (out.empty()) return true;
  stream.lastWrite = now;
  return sink.write(out.data(), out.size());
}

void ConsoleServer::Impl::Events(const httplib::Request& req, httplib::Response& res) {
  std::string last = req.get_header_value("Last-Event-ID");
  if (last.empty()) last = req.get_param_value("lastEventId");
  std::optional<std::int64_t> lastId;
  if (!last.empty() && last != "0") {
    lastId = ParseId(last);
    if (!lastId) return SendError(res, {400, "Last-Event-ID must be an event id (a whole number)"});
  } else if (last == "0") {
    lastId = 0;
  }
  if (streamCount.fetch_add(1) >= options.maxStreams) {
    streamCount.fetch_sub(1);
    return SendError(res, {503, "too many event streams are open (close another console, then reload)"});
  }
  auto stream = std::make_shared<Stream>();
  stream->capacity = options.streamQueue;
  stream->lastWrite = std::chrono::steady_clock::now();
  if (lastId) {
    platform::MutexLock lock(&stream->mutex);
    stream->bBehind = true;  // the first turn reads what was missed from the log
  }
  {
    platform::MutexLock lock(&mutex);
    if (bStopping) {
      streamCount.fetch_sub(1);
      return SendError(res, {503, "the console is stopping"});
    }
    streams.insert(stream);
  }
  // Read after the stream joined the fan-out: an event numbered later is
  // handed to it; one numbered before is in the log (skipped by id here).
  stream->lastSent = lastId ? *lastId : options.log->LastEventId();
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](std::size_t, httplib::DataSink& sink) {
        if (WriteEvents(*stream, sink)) return true;
        sink.done();
        return true;
      },
      [this, stream](bool) {
        {
          platform::MutexLock lock(&mutex);
          streams.erase(stream);
        }
        streamCount.fetch_sub(1);
      });
}

void ConsoleServer::Impl::Follow() {
  const std::string path = options.netDir + "/" + simnet::kDatabaseFileName;
  std::unique_ptr<simnet::MessageStore> store;
  std::int64_t version = 0;
  for (;;) {
    if (!store && ::access(path.c_str(), F_OK) == 0) {
      std::string problem;
      store = simnet::MessageStore::Open(path, false, &problem);
    }
    std::size_t read = 0;
    if (store) {
      const std::vector<simnet::MessageRecord> changes = store->ChangedAfter(version, kChangesPerRead);
      for (const simnet::MessageRecord& record : changes) {
        options.log->RecordChanged(record.id, record.state, record.reason);
        version = record.version;
      }
      read = changes.size();
    }
    platform::MutexLock lock(&mutex);
    if (read < kChangesPerRead) {
      const auto deadline = std::chrono::steady_clock::now() + kFollowPeriod;
      while (!bStopping && stopWake.WaitUntil(&mutex, deadline)) {
      }
    }
    if (bStopping) return;
  }
}

void ConsoleServer::Impl::Fan(const simnet::LoggedEvent& event) {
  platform::MutexLock lock(&fanMutex);
  if (fanQueue.size() >= kFanQueueLimit) {
    bFanOverflow = true;
    return;
  }
  fanQueue.push_back(event);
  if (fanQueue.size() == 1) fanWake.NotifyOne();  // it waits only on an empty queue
}

void ConsoleServer::Impl::FanOut() {
  std::vector<simnet::LoggedEvent> events;
  for (;;) {
    bool bOverflow = false;
    {
      platform::MutexLock lock(&fanMutex);
      while (fanQueue.empty() && !bFanOverflow && !bFanStopping) fanWake.Wait(&fanMutex);
      if (bFanStopping) return;
      events.swap(fanQueue);
      bOverflow = bFanOverflow;
      bFanOverflow = false;
    }
    // Taken after the events, so that a stream that joined before one was
    // numbered is among them.
    std::vector<std::shared_ptr<Stream>> targets;
    {
      platform::MutexLock lock(&mutex);
      targets.assign(streams.begin(), streams.end());
    }
    std::vector<ReadyEvent> ready;
    if (!bOverflow && !targets.empty()) {
      for (const simnet::LoggedEvent& event : events) {
        std::string text = EventText(event);
        if (!text.empty()) ready.push_back({event.id, std::make_shared<const std::string>(std::move(text))});
      }
    }
    events.clear();
    for (const std::shared_ptr<Stream>& stream : targets) {
      if (bOverflow) {
        stream->FallBehind();
      } else if (!ready.empty()) {
        stream->Push(ready);
      }
    }
  }
}

void ConsoleServer::Impl::Routes() {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413) return SendError(res, {413, "the request is larger than 64 KiB (send less)"});
    if (res.status == 404) return SendError(res, {404, "no such page or API (see /api/members, /api/messages)"});
    SendError(res, {res.status, "the request was refused (HTTP " + std::to_string(res.status) + ")"});
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set_header("Cache-Control", "no-store");
    res.set_content(kPageHtml, "text/html; charset=utf-8");
  });
  server.Get("/console.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPageScript, "text/javascript; charset=utf-8");
  });
  server.Get("/console.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPageStyle, "text/css; charset=utf-8");
  });
  server.Get("/api/members", [this](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const MemberView& member : Members()) list.push_back(MemberJson(member));
    SendJson(res, 200, list);
  });
  server.Get("/api/messages", [this](const httplib::Request& req, httplib::Response& res) {
    auto param = [&](const char* name) -> std::optional<std::string> {
      if (!req.has_param(name)) return std::nullopt;
      return req.get_param_value(name);
    };
    ListQuery query;
    if (std::optional<ApiError> bad = ParseListQuery(param("after"), param("limit"), &query)) {
      return SendError(res, *bad);
    }
    Json list = Json::array();
    for (const simnet::LoggedMessage& message : options.log->MessagesAfter(query.after, query.limit)) {
      list.push_back(MessageJson(message));
    }
    SendJson(res, 200, list);
  });
  server.Get(R"(/api/messages/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::int64_t> id = ParseId(req.matches[1].str());
    if (!id) return SendError(res, {400, "a message id is a whole number from 1"});
    std::optional<simnet::LoggedMessage> message = options.log->Message(*id);
    if (!message) return SendError(res, {404, "no message " + std::to_string(*id) + " is kept (see /api/messages)"});
    SendJson(res, 200, MessageDetailJson(*message));
  });
  server.Post("/api/messages", [this](const httplib::Request& req, httplib::Response& res) {
    simnet::NetworkSendFrame frame;
    if (std::optional<ApiError> bad = ParseSendRequest(req.body, static_cast<std::int64_t>(std::time(nullptr)),
                                                       &frame)) {
      return SendError(res, *bad);
    }
    simnet::ControlReplyFrame reply;
    if (std::optional<ApiError> bad = Call(simnet::Encode(frame), kSendTimeoutMilliseconds, &reply)) {
      return SendError(res, *bad);
    }
    if (reply.status != 0) return SendError(res, {422, reply.text});
    SendJson(res, 200, Json{{"sent", frame.tpdus.size()}, {"to", frame.to}});
  });
  server.Post(R"(/api/members/([^/]+)/faults)", [this](const httplib::Request& req, httplib::Response& res) {
    simnet::MemberFaultFrame frame;
    if (std::optional<ApiError> bad = ParseFaultRequest(req.matches[1].str(), req.body, &frame)) {
      return SendError(res, *bad);
    }
    simnet::ControlReplyFrame reply;
    if (std::optional<ApiError> bad = Call(simnet::Encode(frame), kFaultTimeoutMilliseconds, &reply)) {
      return SendError(res, *bad);
    }
    if (reply.status != 0) return SendError(res, {reply.text.rfind("no member", 0) == 0 ? 404 : 422, reply.text});
    SendJson(res, 200, Json{{"number", frame.number}, {"fault", frame.spec}});
  });
  server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
}

std::string NewToken() {
  unsigned char random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
  std::string token;
  char hex[3];
  for (unsigned char byte : random) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

bool IsLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

ConsoleServer::ConsoleServer(ConsoleOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

ConsoleServer::~ConsoleServer() { Stop(); }

bool ConsoleServer::Start(std::string* pProblem) {
  Impl& impl = *m_impl;
  const std::size_t threads = impl.options.maxStreams + kSpareThreads;
  impl.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl.server.set_payload_max_length(kMaxBodyBytes);
  impl.server.set_read_timeout(5, 0);
  impl.server.set_write_timeout(5, 0);
  impl.server.set_keep_alive_timeout(2);
  impl.Routes();
  if (impl.options.port == 0) {
    impl.port = impl.server.bind_to_any_port(impl.options.host);
  } else if (impl.server.bind_to_port(impl.options.host, impl.options.port)) {
    impl.port = impl.options.port;
  } else {
    impl.port = -1;
  }
  if (impl.port <= 0) {
    *pProblem = "cannot listen at " + impl.options.host + ":" + std::to_string(impl.options.port) +
                " (is the port taken? choose another with --http HOST:PORT)";
    return false;
  }
  impl.bStarted = true;
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  impl.follower = std::thread([&impl] { impl.Follow(); });
  impl.fanOut = std::thread([&impl] { impl.FanOut(); });
  impl.subscription = impl.options.log->Subscribe([&impl](const simnet::LoggedEvent& event) { impl.Fan(event); });
  return true;
}

void ConsoleServer::Stop() {
  Impl& impl = *m_impl;
  if (!impl.bStarted) return;
  impl.bStarted = false;
  impl.options.log->Unsubscribe(impl.subscription);
  {
    platform::MutexLock lock(&impl.fanMutex);
    impl.bFanStopping = true;
    impl.fanWake.NotifyAll();
  }
  if (impl.fanOut.joinable()) impl.fanOut.join();
  {
    platform::MutexLock lock(&impl.mutex);
    impl.bStopping = true;
    impl.stopWake.NotifyAll();
    for (const std::shared_ptr<Stream>& stream : impl.streams) {
      platform::MutexLock streamLock(&stream->mutex);
      stream->bStopping = true;
      stream->wake.NotifyAll();
    }
  }
  impl.server.stop();
  if (impl.thread.joinable()) impl.thread.join();
  if (impl.follower.joinable()) impl.follower.join();
}

int ConsoleServer::Port() const { return m_impl->port; }

std::string ConsoleServer::Address() const {
  const std::string& host = m_impl->options.host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(m_impl->port) + "/?token=" + m_impl->options.token;
}

}  // namespace console
