// The console's JSON: one serializer for each object the API shows (a
// member, a message, a message's decoded TPDU, an event, an error) and the
// parsers of what clients send (a send, a fault, the list's query). The
// HTTP server (console/ConsoleServer.h) and the page use only these.
//
// Objects:
//   member   {"number","address","root","daemon":bool,"listeners":[{"port","window"}],
//             "served":bool,"handles":N,"messageHandles":N,"outstanding":N,"waiting":N}
//             (the last five from the network's status; false and 0 when it does not answer)
//   message  {"id","time" (ISO UTC),"from","to","kind" ("submit"|"deliver"),"state","reason",
//             "ports":{"destination","source"}|null,
//             "parts":{"reference","sequence","count"}|null, "alphabet", "summary"}
//   detail   message + {"tpdu": hex, "decoded": {...} | {"error": why}}
//   error    {"error": "what to fix"}
//
// Contract: pure (no I/O, no globals). Request bodies and queries come from
// anyone who reaches the port: every parser checks each field's type and
// range and refuses the rest with one line that says what to fix; nothing
// it accepts can hand a device a TPDU that does not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/StatusSnapshot.h"
#include "network/ControlProtocol.h"
#include "network/Members.h"
#include "network/MessageLog.h"

namespace console {

using Json = nlohmann::json;

// The largest request body the console reads.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// The most messages one list request gives.
inline constexpr std::size_t kMaxListLimit = 1000;

// A refused request: its HTTP status and the line for the user.
struct ApiError {
  int status = 400;
  std::string message;
};

// What the console knows of one member.
struct MemberView {
  simnet::MemberRecord record;
  std::optional<status::Snapshot> snapshot;     // run/daemon-status, when there is one that reads
  std::optional<simnet::MemberStatus> network;  // the network's status of it, when the network answered
};

Json MemberJson(const MemberView& member);
Json MessageJson(const simnet::LoggedMessage& message);
// MessageJson and the TPDU, in hex and decoded.
Json MessageDetailJson(const simnet::LoggedMessage& message);
// The decoded fields of an SMS-SUBMIT ("submit") or SMS-DELIVER ("deliver").
Json DecodeTpduJson(const coding::Bytes& tpdu, bool bSubmit);
Json ErrorJson(const std::string& message);

// ?after=ID&limit=N of the message list: after 0.., limit 1..kMaxListLimit
// (default 100). Values are the query's, already percent-decoded.
struct ListQuery {
  std::int64_t after = 0;
  std::size_t limit = 100;
};
std::optional<ApiError> ParseListQuery(const std::optional<std::string>& after, const std::optional<std::string>& limit,
                                       ListQuery* pQuery);

// A plain decimal id, 1 to 2^53; std::nullopt for anything else.
std::optional<std::int64_t> ParseId(std::string_view text);

// POST /api/messages: {"to": member, "from": number or name, and one of
// "text" (GSM 7-bit), "hex" (8-bit data) or "pdu" (an SMS-DELIVER TPDU in
// hex, or an array of them: the parts of one message; "from", when given,
// must be their sender), with "port" (1..65535) and "parts" (1..255) for
// text and hex}. `now` is the time stamp of built parts (seconds since 1970).
std::optional<ApiError> ParseSendRequest(std::string_view body, std::int64_t now, simnet::NetworkSendFrame* pFrame);

// POST /api/members/NUMBER/faults: {"fault": "words of ostrid network fault"}.
// The number must read and the fault must parse.
std::optional<ApiError> ParseFaultRequest(std::string_view number, std::string_view body,
                                          simnet::MemberFaultFrame* pFrame);

}  // namespace console
