// The radio link: the frames between the Radio Interface Layer in a device's
// process (platform/ril) and the radio listening at run/radio.sock of the
// device root (the simulated network). Both sides use this one definition;
// the framing, writer and reader below also carry the network's own control
// frames, whose kinds (32 and up) the network defines.
//
// A frame is a 32-bit little-endian payload length, then one kind byte, then
// the payload (the length counts the payload only). A payload is at most
// kMaxPayload bytes; a longer length is a protocol error and the connection
// is closed. Integers are little-endian; a byte string is a 32-bit length and
// its bytes; text is a byte string of UTF-8.
//
// A RIL handle's connection opens with kRegister, answered by kRegistered;
// then the network sends kDeliver (answered by kDelivered once every
// callback of the handle has returned, or with the reason the TPDU was
// refused), and kSubmit is answered by kSubmitAck at once and kSendResult
// later. Any other first frame is not the RIL's.
//
// Optional frames: a radio that takes one says so in kRegistered, whose
// status on success is S_OK or a positive value of kTakes* bits (any
// non-negative status is a success to a RIL that knows none of them). A RIL
// sends an optional frame only to a radio that said it takes it: a radio of
// before the frame ends the connection at a kind it does not know.
//   kMemoryAvailable (kTakesMemoryAvailable): the handle's device refused a
//   delivery for memory (RIL_E_MEMORYCAPACITYEXCEEDED) and has room again;
//   the radio tries what it kept for the device at once. No answer.
//
// Decoding never reads past the payload: each Decode* returns false for a
// payload that is short, has bytes left over, or holds a length past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace radio {

// The socket's path below the device root.
inline constexpr const char* kSocketName = "run/radio.sock";

// Frames larger than this are refused (a TPDU is at most 176 octets; the
// largest frame, a control delivery of a long message, is a few hundred of
// them).
inline constexpr std::uint32_t kMaxPayload = 64 * 1024;
inline constexpr std::size_t kFrameHeaderSize = 5;

enum class Kind : std::uint8_t {
  // RIL handle -> network
  kRegister = 1,         // RegisterFrame
  kSubmit = 2,           // SubmitFrame
  kDelivered = 3,        // DeliveredFrame
  kMemoryAvailable = 4,  // MemoryAvailableFrame (optional, see above)
  // network -> RIL handle
  kRegistered = 16,  // StatusFrame: S_OK or the refusal's HRESULT
  kSubmitAck = 17,   // SubmitAckFrame
  kSendResult = 18,  // SendResultFrame
  kDeliver = 19,     // DeliverFrame
  // 32 and up: not the RIL's (the network's control frames)
};

struct RegisterFrame {
  std::uint32_t index = 0;                // RIL port index 1..15
  std::uint32_t notificationClasses = 0;  // RIL_NCLASS_* mask
};

struct StatusFrame {
  std::int32_t hr = 0;
};

// kRegistered's success bits: the optional frames the radio takes.
inline constexpr std::int32_t kTakesMemoryAvailable = 0x00000001;

// Whether a kRegistered status is a success that says the radio takes the
// optional frames `bits`.
constexpr bool Takes(std::int32_t status, std::int32_t bits) { return status >= 0 && (status & bits) == bits; }

// The device has room for messages again; the payload is empty.
struct MemoryAvailableFrame {};

struct SubmitFrame {
  std::uint32_t commandId = 0;  // chosen by the RIL, positive
  coding::Bytes tpdu;           // an SMS-SUBMIT
};

struct SubmitAckFrame {
  std::uint32_t commandId = 0;
  std::int32_t hr = 0;  // S_OK: accepted, a result follows; negative: refused, none follows
};

struct SendResultFrame {
  std::uint32_t commandId = 0;
  std::uint32_t code = 0;  // RIL_RESULT_OK or RIL_RESULT_ERROR
  std::uint32_t word = 0;  // the message reference, or the radio's error word
};

struct DeliverFrame {
  std::uint32_t deliveryId = 0;
  coding::Bytes tpdu;  // an SMS-DELIVER
};

struct DeliveredFrame {
  std::uint32_t deliveryId = 0;
  std::int32_t hr = 0;  // S_OK once the callbacks returned; negative: refused
  std::string reason;   // why it was refused (names the TPDU field), else empty
};

// ---- encoding: each gives a whole frame, header included ----------------------

coding::Bytes Encode(const RegisterFrame& frame);
coding::Bytes Encode(Kind kind, const StatusFrame& frame);  // kRegistered
coding::Bytes Encode(const SubmitFrame& frame);
coding::Bytes Encode(const SubmitAckFrame& frame);
coding::Bytes Encode(const SendResultFrame& frame);
coding::Bytes Encode(const DeliverFrame& frame);
coding::Bytes Encode(const DeliveredFrame& frame);
coding::Bytes Encode(const MemoryAvailableFrame& frame);

// ---- decoding: each takes a frame's payload ----------------------------------

bool Decode(coding::ByteView payload, RegisterFrame* frame);
bool Decode(coding::ByteView payload, StatusFrame* frame);
bool Decode(coding::ByteView payload, SubmitFrame* frame);
bool Decode(coding::ByteView payload, SubmitAckFrame* frame);
bool Decode(coding::ByteView payload, SendResultFrame* frame);
bool Decode(coding::ByteView payload, DeliverFrame* frame);
bool Decode(coding::ByteView payload, DeliveredFrame* frame);
bool Decode(coding::ByteView payload, MemoryAvailableFrame* frame);

// ---- building and reading payloads -------------------------------------------

// Builds one frame field by field: the header is patched in by Done.
class FrameWriter {
 public:
  explicit FrameWriter(Kind kind);
  FrameWriter& U32(std::uint32_t value);
  FrameWriter& I32(std::int32_t value) { return U32(static_cast<std::uint32_t>(value)); }
  // A byte string: its 32-bit length, then its bytes.
  FrameWriter& Blob(coding::ByteView bytes);
  FrameWriter& Text(const std::string& text) { return Blob(coding::AsBytes(text)); }
  // The whole frame. The writer is spent afterwards.
  coding::Bytes Done();

 private:
  coding::Bytes m_bytes;
};

// Reads a payload field by field; every read is bounds-checked and false
// when the field does not fit in what is left.
class PayloadReader {
 public:
  explicit PayloadReader(coding::ByteView payload) : m_reader(payload) {}
  bool U32(std::uint32_t* value) { return m_reader.ReadFixed32LE(value); }
  bool I32(std::int32_t* value);
  bool Blob(coding::Bytes* bytes);
  bool Text(std::string* text);
  // True when every byte was used: trailing bytes are a protocol error.
  bool End() const { return m_reader.AtEnd(); }

 private:
  coding::ByteReader m_reader;
};

// ---- framing on a byte stream --------------------------------------------------

// A frame's header: its kind and its payload's length.
struct FrameHeader {
  Kind kind{};
  std::uint32_t payloadSize = 0;
};

// Reads the header from the first kFrameHeaderSize bytes. False when fewer
// bytes are given or the payload length exceeds kMaxPayload.
bool DecodeHeader(coding::ByteView bytes, FrameHeader* header);

// Collects frames from a stream fed in arbitrary pieces. Next() gives each
// complete frame in order; Failed() turns true (for good) at a length past
// kMaxPayload, after which the connection must be closed.
class FrameReader {
 public:
  struct Frame {
    Kind kind{};
    coding::Bytes payload;
  };

  // Appends received bytes.
  void Feed(coding::ByteView bytes);
  // The next complete frame, if one is there.
  std::optional<Frame> Next();
  bool Failed() const { return m_bFailed; }

 private:
  coding::Bytes m_buffer;
  std::size_t m_start = 0;
  bool m_bFailed = false;
};

}  // namespace radio
