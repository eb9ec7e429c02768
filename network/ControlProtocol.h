// The network's control frames: what `ostrid radio deliver` and `ostrid radio
// fault` send to the network at a device's run/radio.sock, and the one reply
// they get. They use the framing of the radio link (platform/radio_protocol.h:
// a 32-bit little-endian payload length, a kind byte, the payload; integers
// little-endian, a byte string as its 32-bit length and its bytes) with kinds
// the RIL never sends. The RIL's frames are not repeated here.
//
// A control connection sends one request frame and gets one kControlReply,
// then the network closes it. Decoding never reads past the payload: each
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
inline constexpr radio::Kind kControlDeliver = static_cast<radio::Kind>(32);  // ControlDeliverFrame
inline constexpr radio::Kind kControlFault = static_cast<radio::Kind>(33);    // ControlFaultFrame
// network -> control command
inline constexpr radio::Kind kControlReply = static_cast<radio::Kind>(48);  // ControlReplyFrame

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

// Each gives a whole frame, header included.
coding::Bytes Encode(const ControlDeliverFrame& frame);
coding::Bytes Encode(const ControlFaultFrame& frame);
coding::Bytes Encode(const ControlReplyFrame& frame);

// Each takes a frame's payload. A delivery of more than kMaxControlParts
// TPDUs does not decode.
bool Decode(coding::ByteView payload, ControlDeliverFrame* frame);
bool Decode(coding::ByteView payload, ControlFaultFrame* frame);
bool Decode(coding::ByteView payload, ControlReplyFrame* frame);

}  // namespace simnet
