// The network's console over HTTP: the page (console/ConsolePage.h), the
// JSON API (console/ConsoleApi.h) and the live events, served beside
// `ostrid network serve`.
//
//   GET  /                          the page
//   GET  /api/members               [member...]
//   GET  /api/messages?after=&limit= [message...], oldest first
//   GET  /api/messages/ID           detail
//   POST /api/messages              a send (ParseSendRequest); 200 {"sent": n} once the device took it
//   POST /api/members/NUMBER/faults a fault (ParseFaultRequest); 200 {"fault": spec}
//   GET  /api/events                server-sent events: "message" (a message object, id the event's),
//                                   "member" ({"number","change":"joined"|"left"}), "reset" (reload the lists)
//
// Contract (safe on a machine shared with other users and other web pages):
// - Every request needs the start's token: the header X-Ostrid-Token, or
//   ?token= in the address (the page's first load and its event stream);
//   otherwise 401. Compared in constant time.
// - The Host header must name the bound address, localhost, 127.0.0.1 or
//   [::1] with the bound port (DNS rebinding); otherwise 403. A request that
//   changes something and carries an Origin (or Sec-Fetch-Site) must come
//   from that same origin; otherwise 403.
// - A body over kMaxBodyBytes is refused with 413.
// - Sends and faults go to the network through its control socket, as
//   `ostrid network send` and `fault` do, so they are checked there too.
// - The log's listener only appends each event to a bounded queue; one
//   thread of the console makes each event's text once and hands it to every
//   stream's own bounded queue. So the network's thread that logged the
//   event never waits, whatever the streams' count or pace; a stream that
//   falls behind reads what it missed from the log instead. At most maxStreams streams at once (more get 503 at
//   once); the server has more threads than that, so other requests are
//   always served. A heartbeat comment every heartbeat; Last-Event-ID (or
//   ?lastEventId=) replays what a reconnecting client missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "network/MessageLog.h"

namespace console {

struct ConsoleOptions {
  std::string host = "127.0.0.1";  // the address to bind
  int port = 8080;                 // 0: a free one
  std::string token;               // required of every request; REQUIRES: not empty
  std::string netDir;              // NETDIR: its members file and control socket
  simnet::MessageLog* log = nullptr;
  std::size_t maxStreams = 64;
  std::size_t streamQueue = 256;  // events a stream holds before it reads the log instead
  std::chrono::milliseconds heartbeat{15000};
};

// A fresh random token: 32 hex digits.
std::string NewToken();

// Whether `host` is a loopback address or name.
bool IsLoopback(const std::string& host);

class ConsoleServer {
 public:
  explicit ConsoleServer(ConsoleOptions options);
  // Stops.
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds and serves on threads of its own. False with one line in *pProblem.
  bool Start(std::string* pProblem);
  // Ends the streams and the server; waits for its threads.
  void Stop();
  // The bound port (after Start).
  int Port() const;
  // "http://HOST:PORT/?token=TOKEN".
  std::string Address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace console
