// The network's control frames: what `ostrid radio deliver` and `ostrid radio
// fault` send to the network at a device's run/radio.sock, and the one reply
// they get. They use the framing of the radio link (platform/radio_protocol.h:
// a 32-bit little-endian payload length, a kind byte, the payload; integers
// little-endian, a byte string as its 32-bit length and its bytes) with kinds
// the RIL never sends. The RIL's frames are not repeated here.
//
// A control connection sends one request frame and gets one reply, then the
// network closes it: at a device's run/radio.sock kControlDeliver and
// kControlFault, each answered by kControlReply; at the network's own socket
// (NETDIR/network.sock of `ostrid network serve`) kNetworkJoin, answered by
// kNetworkJoined, kNetworkLeave, kNetworkFault and kNetworkSend, each
// answered by kControlReply, and kNetworkStatus, answered by
// kNetworkStatusReply.
//
// The gateway: a connection to NETDIR/network.sock whose first frame is
// kGatewayRegister is answered by kControlReply (status 0: it is the
// network's gateway; 1: another one is) and then stays open. The network
// sends it a kGatewaySubmit for each SMS-SUBMIT to a number no member has;
// the gateway answers each, in any order, with a kGatewayResult of the same
// id, which becomes the sender's result. It may also send kNetworkSend
// frames, each answered by a kControlReply, in order. Decoding never reads
// past the payload: each
// Decode returns false for a payload that is short, has bytes left over, or
// holds a length past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "platform/radio_protocol.h"

namespace simnet {

// A control delivery carries at most this many TPDUs (the parts of one
// message), so that it fits one frame.
inline constexpr std::uint32_t kMaxControlParts = 255;

// control command -> network
inline constexpr radio::Kind kControlDeliver = static_cast<radio::Kind>(32);   // ControlDeliverFrame
inline constexpr radio::Kind kControlFault = static_cast<radio::Kind>(33);     // ControlFaultFrame
inline constexpr radio::Kind kControlQuery = static_cast<radio::Kind>(34);     // no payload
inline constexpr radio::Kind kNetworkJoin = static_cast<radio::Kind>(64);      // JoinFrame
inline constexpr radio::Kind kNetworkLeave = static_cast<radio::Kind>(65);     // LeaveFrame
inline constexpr radio::Kind kNetworkFault = static_cast<radio::Kind>(66);     // MemberFaultFrame
inline constexpr radio::Kind kGatewayRegister = static_cast<radio::Kind>(67);  // empty payload
inline constexpr radio::Kind kGatewayResult = static_cast<radio::Kind>(68);    // GatewayResultFrame
inline constexpr radio::Kind kNetworkSend = static_cast<radio::Kind>(69);      // NetworkSendFrame
inline constexpr radio::Kind kNetworkStatus = static_cast<radio::Kind>(70);    // StatusRequestFrame
// network -> control command
inline constexpr radio::Kind kControlReply = static_cast<radio::Kind>(48);        // ControlReplyFrame
inline constexpr radio::Kind kControlState = static_cast<radio::Kind>(49);        // ControlStateFrame
inline constexpr radio::Kind kNetworkJoined = static_cast<radio::Kind>(80);       // JoinedFrame
inline constexpr radio::Kind kGatewaySubmit = static_cast<radio::Kind>(81);       // GatewaySubmitFrame
inline constexpr radio::Kind kNetworkStatusReply = static_cast<radio::Kind>(86);  // NetworkStatusFrame

// A status reply lists at most this many members (every address a member
// may have).
inline constexpr std::uint32_t kMaxStatusMembers = 253;

struct ControlDeliverFrame {
  std::vector<coding::Bytes> tpdus;  // SMS-DELIVER TPDUs, handed over in this order
};

struct ControlFaultFrame {
  std::string spec;  // the fault, as the words of `ostrid radio fault`
};

struct ControlReplyFrame {
  std::int32_t status = 0;  // 0: done; otherwise the exit status for the command
  std::string text;         // one line for the user, or empty
};

// What the radio holds for the device, the answer to kControlQuery.
struct ControlStateFrame {
  std::uint32_t handles = 0;         // RIL handles registered
  std::uint32_t messageHandles = 0;  // of those, the ones registered for messages (RIL_NCLASS_MESSAGE)
  friend bool operator==(const ControlStateFrame&, const ControlStateFrame&) = default;
};

// A device asks to be a member. Empty fields ask the network to choose.
struct JoinFrame {
  std::string root;     // the device root, absolute
  std::string number;   // "+15555550101" or "5555550101"
  std::string address;  // "127.0.0.N"
};

struct JoinedFrame {
  std::int32_t status = 0;  // 0: a member; otherwise the exit status, with the reason in text
  std::string text;
  std::string number;   // the member's number
  std::string address;  // the member's address
};

struct LeaveFrame {
  std::string root;  // the device root, absolute
};

struct MemberFaultFrame {
  std::string number;  // a member's number
  std::string spec;    // the fault, as the words of `ostrid network fault`
};

// A message for the gateway: an SMS-SUBMIT a member sent to a number no
// member has.
struct GatewaySubmitFrame {
  std::uint32_t id = 0;  // names the message in the gateway's answer
  std::string from;      // the sender's number, "+15555550101"
  std::string to;        // the destination as addressed (network/Outbox.h AddressText)
  coding::Bytes tpdu;    // the SMS-SUBMIT with the TP-MR the network gave it
};

// The gateway's answer to one kGatewaySubmit: the sender's result.
struct GatewayResultFrame {
  std::uint32_t id = 0;
  std::uint32_t code = 0;  // RIL_RESULT_OK or RIL_RESULT_ERROR
  std::uint32_t word = 0;  // the message reference, or the radio's error word
};

// SMS from outside for a member (`ostrid network send`, or a gateway): the
// SMS-DELIVER TPDUs, whose TP-OA names the sender, handed to the member
// whose number `to` names, in order.
struct NetworkSendFrame {
  std::string to;
  std::vector<coding::Bytes> tpdus;  // 1..kMaxControlParts
};

// `ostrid network status` asks what the network serves (an empty payload).
struct StatusRequestFrame {};

// One member as the network sees it.
struct MemberStatus {
  std::string number;
  std::string address;
  std::string root;
  std::uint32_t served = 0;          // 1 while its run/radio.sock is served
  std::uint32_t handles = 0;         // registered RIL handles
  std::uint32_t messageHandles = 0;  // of those, registered for messages
  std::uint32_t outstanding = 0;     // messages handed, not yet answered
  std::uint32_t waiting = 0;         // messages waiting for it (these included)
};

struct NetworkStatusFrame {
  std::uint32_t queueLimit = 0;  // the most messages that may wait for one member
  std::vector<MemberStatus> members;
};

// Each gives a whole frame, header included.
coding::Bytes Encode(const ControlDeliverFrame& frame);
coding::Bytes Encode(const ControlFaultFrame& frame);
coding::Bytes Encode(const ControlReplyFrame& frame);
coding::Bytes Encode(const ControlStateFrame& frame);
// The kControlQuery frame.
coding::Bytes EncodeControlQuery();
coding::Bytes Encode(const JoinFrame& frame);
coding::Bytes Encode(const JoinedFrame& frame);
coding::Bytes Encode(const LeaveFrame& frame);
coding::Bytes Encode(const MemberFaultFrame& frame);
coding::Bytes EncodeGatewayRegister();
coding::Bytes Encode(const GatewaySubmitFrame& frame);
coding::Bytes Encode(const GatewayResultFrame& frame);
coding::Bytes Encode(const NetworkSendFrame& frame);
coding::Bytes Encode(const StatusRequestFrame& frame);
coding::Bytes Encode(const NetworkStatusFrame& frame);

// Each takes a frame's payload. A delivery or a send of more than
// kMaxControlParts TPDUs does not decode.
bool Decode(coding::ByteView payload, ControlDeliverFrame* frame);
bool Decode(coding::ByteView payload, ControlFaultFrame* frame);
bool Decode(coding::ByteView payload, ControlReplyFrame* frame);
bool Decode(coding::ByteView payload, ControlStateFrame* frame);
bool Decode(coding::ByteView payload, JoinFrame* frame);
bool Decode(coding::ByteView payload, JoinedFrame* frame);
bool Decode(coding::ByteView payload, LeaveFrame* frame);
bool Decode(coding::ByteView payload, MemberFaultFrame* frame);
bool Decode(coding::ByteView payload, GatewaySubmitFrame* frame);
bool Decode(coding::ByteView payload, GatewayResultFrame* frame);
bool Decode(coding::ByteView payload, NetworkSendFrame* frame);
bool Decode(coding::ByteView payload, StatusRequestFrame* frame);
// More than kMaxStatusMembers members do not decode.
bool Decode(coding::ByteView payload, NetworkStatusFrame* frame);

}  // namespace simnet
