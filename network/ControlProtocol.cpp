// The network's control frames (see ControlProtocol.h).
#include "network/ControlProtocol.h"

namespace simnet {

coding::Bytes Encode(const ControlDeliverFrame& f) {
  radio::FrameWriter writer(kControlDeliver);
  writer.U32(static_cast<std::uint32_t>(f.tpdus.size()));
  for (const coding::Bytes& tpdu : f.tpdus) writer.Blob(tpdu);
  return writer.Done();
}

coding::Bytes Encode(const ControlFaultFrame& f) { return radio::FrameWriter(kControlFault).Text(f.spec).Done(); }

coding::Bytes Encode(const ControlReplyFrame& f) {
  return radio::FrameWriter(kControlReply).I32(f.status).Text(f.text).Done();
}

bool Decode(coding::ByteView payload, ControlDeliverFrame* f) {
  radio::PayloadReader r(payload);
  std::uint32_t count = 0;
  if (!r.U32(&count) || count > kMaxControlParts) return false;
  f->tpdus.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    coding::Bytes tpdu;
    if (!r.Blob(&tpdu)) return false;
    f->tpdus.push_back(std::move(tpdu));
  }
  return r.End();
}

bool Decode(coding::ByteView payload, ControlFaultFrame* f) {
  radio::PayloadReader r(payload);
  return r.Text(&f->spec) && r.End();
}

bool Decode(coding::ByteView payload, ControlReplyFrame* f) {
  radio::PayloadReader r(payload);
  return r.I32(&f->status) && r.Text(&f->text) && r.End();
}

coding::Bytes Encode(const JoinFrame& f) {
  return radio::FrameWriter(kNetworkJoin).Text(f.root).Text(f.number).Text(f.address).Done();
}

coding::Bytes Encode(const JoinedFrame& f) {
  return radio::FrameWriter(kNetworkJoined).I32(f.status).Text(f.text).Text(f.number).Text(f.address).Done();
}

coding::Bytes Encode(const LeaveFrame& f) { return radio::FrameWriter(kNetworkLeave).Text(f.root).Done(); }

coding::Bytes Encode(const MemberFaultFrame& f) {
  return radio::FrameWriter(kNetworkFault).Text(f.number).Text(f.spec).Done();
}

bool Decode(coding::ByteView payload, JoinFrame* f) {
  radio::PayloadReader r(payload);
  return r.Text(&f->root) && r.Text(&f->number) && r.Text(&f->address) && r.End();
}

bool Decode(coding::ByteView payload, JoinedFrame* f) {
  radio::PayloadReader r(payload);
  return r.I32(&f->status) && r.Text(&f->text) && r.Text(&f->number) && r.Text(&f->address) && r.End();
}

bool Decode(coding::ByteView payload, LeaveFrame* f) {
  radio::PayloadReader r(payload);
  return r.Text(&f->root) && r.End();
}

bool Decode(coding::ByteView payload, MemberFaultFrame* f) {
  radio::PayloadReader r(payload);
  return r.Text(&f->number) && r.Text(&f->spec) && r.End();
}

}  // namespace simnet
