// The radio link's frames (see radio_protocol.h).
#include "platform/radio_protocol.h"

namespace radio {

FrameWriter::FrameWriter(Kind kind) {
  m_bytes.resize(kFrameHeaderSize);
  m_bytes[4] = static_cast<std::uint8_t>(kind);
}

FrameWriter& FrameWriter::U32(std::uint32_t value) {
  coding::AppendFixed32LE(m_bytes, value);
  return *this;
}

FrameWriter& FrameWriter::Blob(coding::ByteView bytes) {
  U32(static_cast<std::uint32_t>(bytes.size()));
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

coding::Bytes FrameWriter::Done() {
  coding::EncodeFixed32LE(m_bytes.data(), static_cast<std::uint32_t>(m_bytes.size() - kFrameHeaderSize));
  return std::move(m_bytes);
}

bool PayloadReader::I32(std::int32_t* value) {
  std::uint32_t raw = 0;
  if (!m_reader.ReadFixed32LE(&raw)) return false;
  *value = static_cast<std::int32_t>(raw);
  return true;
}

bool PayloadReader::Blob(coding::Bytes* bytes) {
  std::uint32_t size = 0;
  coding::ByteView view;
  if (!m_reader.ReadFixed32LE(&size) || !m_reader.ReadBytes(size, &view)) return false;
  bytes->assign(view.begin(), view.end());
  return true;
}

bool PayloadReader::Text(std::string* text) {
  std::uint32_t size = 0;
  coding::ByteView view;
  if (!m_reader.ReadFixed32LE(&size) || !m_reader.ReadBytes(size, &view)) return false;
  text->assign(reinterpret_cast<const char*>(view.data()), view.size());
  return true;
}

coding::Bytes Encode(const RegisterFrame& f) {
  return FrameWriter(Kind::kRegister).U32(f.index).U32(f.notificationClasses).Done();
}
coding::Bytes Encode(Kind kind, const StatusFrame& f) { return FrameWriter(kind).I32(f.hr).Done(); }
coding::Bytes Encode(const SubmitFrame& f) { return FrameWriter(Kind::kSubmit).U32(f.commandId).Blob(f.tpdu).Done(); }
coding::Bytes Encode(const SubmitAckFrame& f) {
  return FrameWriter(Kind::kSubmitAck).U32(f.commandId).I32(f.hr).Done();
}
coding::Bytes Encode(const SendResultFrame& f) {
  return FrameWriter(Kind::kSendResult).U32(f.commandId).U32(f.code).U32(f.word).Done();
}
coding::Bytes Encode(const DeliverFrame& f) {
  return FrameWriter(Kind::kDeliver).U32(f.deliveryId).Blob(f.tpdu).Done();
}
coding::Bytes Encode(const DeliveredFrame& f) {
  return FrameWriter(Kind::kDelivered).U32(f.deliveryId).I32(f.hr).Text(f.reason).Done();
}
coding::Bytes Encode(const MemoryAvailableFrame&) { return FrameWriter(Kind::kMemoryAvailable).Done(); }

bool Decode(coding::ByteView payload, RegisterFrame* f) {
  PayloadReader r(payload);
  return r.U32(&f->index) && r.U32(&f->notificationClasses) && r.End();
}
bool Decode(coding::ByteView payload, StatusFrame* f) {
  PayloadReader r(payload);
  return r.I32(&f->hr) && r.End();
}
bool Decode(coding::ByteView payload, SubmitFrame* f) {
  PayloadReader r(payload);
  return r.U32(&f->commandId) && r.Blob(&f->tpdu) && r.End();
}
bool Decode(coding::ByteView payload, SubmitAckFrame* f) {
  PayloadReader r(payload);
  return r.U32(&f->commandId) && r.I32(&f->hr) && r.End();
}
bool Decode(coding::ByteView payload, SendResultFrame* f) {
  PayloadReader r(payload);
  return r.U32(&f->commandId) && r.U32(&f->code) && r.U32(&f->word) && r.End();
}
bool Decode(coding::ByteView payload, DeliverFrame* f) {
  PayloadReader r(payload);
  return r.U32(&f->deliveryId) && r.Blob(&f->tpdu) && r.End();
}
bool Decode(coding::ByteView payload, DeliveredFrame* f) {
  PayloadReader r(payload);
  return r.U32(&f->deliveryId) && r.I32(&f->hr) && r.Text(&f->reason) && r.End();
}
bool Decode(coding::ByteView payload, MemoryAvailableFrame*) { return payload.empty(); }

bool DecodeHeader(coding::ByteView bytes, FrameHeader* header) {
  if (bytes.size() < kFrameHeaderSize) return false;
  std::uint32_t size = coding::DecodeFixed32LE(bytes.data());
  if (size > kMaxPayload) return false;
  header->payloadSize = size;
  header->kind = static_cast<Kind>(bytes[4]);
  return true;
}

void FrameReader::Feed(coding::ByteView bytes) {
  if (m_bFailed) return;
  // Drop what was consumed before growing, so the buffer stays bounded by
  // one frame and the piece being fed.
  if (m_start > 0) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
  }
  m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

std::optional<FrameReader::Frame> FrameReader::Next() {
  if (m_bFailed) return std::nullopt;
  coding::ByteView rest(m_buffer.data() + m_start, m_buffer.size() - m_start);
  if (rest.size() < kFrameHeaderSize) return std::nullopt;
  FrameHeader header;
  if (!DecodeHeader(rest, &header)) {
    m_bFailed = true;
    return std::nullopt;
  }
  if (rest.size() - kFrameHeaderSize < header.payloadSize) return std::nullopt;
  Frame frame;
  frame.kind = header.kind;
  frame.payload.assign(rest.begin() + kFrameHeaderSize, rest.begin() + kFrameHeaderSize + header.payloadSize);
  m_start += kFrameHeaderSize + header.payloadSize;
  return frame;
}

}  // namespace radio
