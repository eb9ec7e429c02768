// One input as a byte stream on a radio-link connection: the frame reader
// fed in pieces, and each frame's payload through the decoder of its kind,
// the RIL's kinds (platform/radio_protocol.h) or the network's control kinds
// (network/ControlProtocol.h). Shared by the libFuzzer targets and the
// bounded random test, so both check the same things. Each body returns an
// empty string, or what went wrong.
//
// The input's first byte is the size of the pieces the stream is fed in
// (0 reads as 1); the rest is the stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/ControlProtocol.h"
#include "platform/coding.h"
#include "platform/radio_protocol.h"

namespace framesfuzz {

// A payload that decodes as `Frame` must encode back to the very frame it
// came in (the encoding has one form), header included.
template <class Frame, class EncodeFn>
std::string CheckFrame(radio::Kind kind, const coding::Bytes& payload, EncodeFn encode) {
  Frame frame;
  if (!Decode(payload, &frame)) return "";  // found by the frame's namespace
  const coding::Bytes encoded = encode(frame);
  coding::Bytes expected(radio::kFrameHeaderSize, 0);
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<std::uint8_t>(size >> (8 * i));
  expected[4] = static_cast<std::uint8_t>(kind);
  expected.insert(expected.end(), payload.begin(), payload.end());
  if (encoded != expected) return "kind " + std::to_string(static_cast<int>(kind)) + " encodes to another frame";
  return "";
}

// The RIL's frames: the decoder of the frame's kind. A kind nobody speaks is
// left alone (the link closes on it).
inline std::string RadioFrame(const radio::FrameReader::Frame& frame) {
  using radio::Kind;
  const coding::Bytes& p = frame.payload;
  const auto encode = [](const auto& f) { return radio::Encode(f); };
  switch (frame.kind) {
    case Kind::kRegister: return CheckFrame<radio::RegisterFrame>(frame.kind, p, encode);
    case Kind::kRegistered:
      return CheckFrame<radio::StatusFrame>(frame.kind, p,
                                            [](const radio::StatusFrame& f) { return Encode(Kind::kRegistered, f); });
    case Kind::kSubmit: return CheckFrame<radio::SubmitFrame>(frame.kind, p, encode);
    case Kind::kSubmitAck: return CheckFrame<radio::SubmitAckFrame>(frame.kind, p, encode);
    case Kind::kSendResult: return CheckFrame<radio::SendResultFrame>(frame.kind, p, encode);
    case Kind::kDeliver: return CheckFrame<radio::DeliverFrame>(frame.kind, p, encode);
    case Kind::kDelivered: return CheckFrame<radio::DeliveredFrame>(frame.kind, p, encode);
    default: return "";
  }
}

// The network's control frames, as RadioFrame.
inline std::string NetworkFrame(const radio::FrameReader::Frame& frame) {
  const coding::Bytes& p = frame.payload;
  const auto encode = [](const auto& f) { return simnet::Encode(f); };
  if (frame.kind == simnet::kControlDeliver) {
    simnet::ControlDeliverFrame deliver;
    if (simnet::Decode(p, &deliver) && deliver.tpdus.size() > simnet::kMaxControlParts) {
      return "a control delivery of more parts than a frame may carry";
    }
    return CheckFrame<simnet::ControlDeliverFrame>(frame.kind, p, encode);
  }
  if (frame.kind == simnet::kControlFault) return CheckFrame<simnet::ControlFaultFrame>(frame.kind, p, encode);
  if (frame.kind == simnet::kControlReply) return CheckFrame<simnet::ControlReplyFrame>(frame.kind, p, encode);
  if (frame.kind == simnet::kNetworkJoin) return CheckFrame<simnet::JoinFrame>(frame.kind, p, encode);
  if (frame.kind == simnet::kNetworkJoined) return CheckFrame<simnet::JoinedFrame>(frame.kind, p, encode);
  if (frame.kind == simnet::kNetworkLeave) return CheckFrame<simnet::LeaveFrame>(frame.kind, p, encode);
  if (frame.kind == simnet::kNetworkFault) return CheckFrame<simnet::MemberFaultFrame>(frame.kind, p, encode);
  return "";
}

// The frames of a stream fed in pieces of `piece` bytes, and whether the
// reader failed.
inline std::vector<radio::FrameReader::Frame> ReadFrames(coding::ByteView stream, std::size_t piece, bool* pFailed) {
  radio::FrameReader reader;
  std::vector<radio::FrameReader::Frame> frames;
  for (std::size_t at = 0; at < stream.size() && !reader.Failed(); at += piece) {
    reader.Feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (std::optional<radio::FrameReader::Frame> frame = reader.Next()) frames.push_back(std::move(*frame));
  }
  *pFailed = reader.Failed();
  return frames;
}

// The reader gives the stream's frames in order, each its header's size, the
// same ones whatever the pieces; a frame past kMaxPayload fails it. Each
// frame goes through `check`.
template <class Check>
std::string FramesOne(const std::uint8_t* pData, std::size_t cbData, Check check) {
  if (cbData == 0) return "";
  const std::vector<std::uint8_t> stream(pData + 1, pData + cbData);
  const std::size_t piece = pData[0] == 0 ? 1 : pData[0];
  bool bFailed = false;
  const std::vector<radio::FrameReader::Frame> frames = ReadFrames(stream, piece, &bFailed);
  bool bWholeFailed = false;
  const std::vector<radio::FrameReader::Frame> whole = ReadFrames(stream, stream.size() + 1, &bWholeFailed);
  if (bFailed != bWholeFailed || frames.size() != whole.size()) return "the pieces change what the reader reads";

  std::size_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    radio::FrameHeader header;
    if (!radio::DecodeHeader(coding::ByteView(stream).subspan(at), &header)) return "a frame without its header";
    if (header.kind != frames[i].kind || header.payloadSize != frames[i].payload.size()) return "a frame misread";
    if (frames[i].payload != whole[i].payload || frames[i].kind != whole[i].kind) return "the pieces change a frame";
    const auto payloadAt = static_cast<std::ptrdiff_t>(at + radio::kFrameHeaderSize);
    if (!std::equal(frames[i].payload.begin(), frames[i].payload.end(), stream.begin() + payloadAt)) {
      return "a payload is not the stream's bytes";
    }
    at += radio::kFrameHeaderSize + header.payloadSize;
    if (std::string fault = check(frames[i]); !fault.empty()) return fault;
  }
  radio::FrameHeader next;
  const bool bNextTooLong = radio::DecodeHeader(coding::ByteView(stream).subspan(at), &next) == false &&
                            stream.size() - at >= radio::kFrameHeaderSize;
  if (bFailed != bNextTooLong) return "the reader failed otherwise than at a length past the limit";
  return "";
}

inline std::string RadioFramesOne(const std::uint8_t* pData, std::size_t cbData) {
  return FramesOne(pData, cbData, RadioFrame);
}

inline std::string NetworkFramesOne(const std::uint8_t* pData, std::size_t cbData) {
  return FramesOne(pData, cbData, NetworkFrame);
}

}  // namespace framesfuzz
