// The network's control frames (see ControlProtocol.h).
#include "network/ControlProtocol.h"

namespace simnet {

coding::Bytes Encode(const ControlDeliverFrame& f) {
  radio::FrameWriter writer(kControlDeliver);
  writer.U32(static_cast<std::uint32_t>(f.tpdus.size()));
  for (const coding::Bytes& tpdu : f.tpdus) writer.Blob(tpdu);
  return writer.Done();
}

namespace {

void WriteTpdus(radio::FrameWriter* writer, const std::vector<coding::Bytes>& tpdus) {
  writer->U32(static_cast<std::uint32_t>(tpdus.size()));
  for (const coding::Bytes& tpdu : tpdus) writer->Blob(tpdu);
}

bool ReadTpdus(radio::PayloadReader* r, std::vector<coding::Bytes>* tpdus) {
  std::uint32_t count = 0;
  if (!r->U32(&count) || count > kMaxControlParts) return false;
  tpdus->clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    coding::Bytes tpdu;
    if (!r->Blob(&tpdu)) return false;
    tpdus->push_back(std::move(tpdu));
  }
  return true;
}

}  // namespace

coding::Bytes Encode(const ControlFaultFrame& f) { return radio::FrameWriter(kControlFault).Text(f.spec).Done(); }

coding::Bytes Encode(const ControlReplyFrame& f) {
  return radio::FrameWriter(kControlReply).I32(f.status).Text(f.text).Done();
}

coding::Bytes Encode(const ControlStateFrame& f) {
  return radio::FrameWriter(kControlState).U32(f.handles).U32(f.messageHandles).Done();
}

coding::Bytes EncodeControlQuery() { return radio::FrameWriter(kControlQuery).Done(); }

bool Decode(coding::ByteView payload, ControlStateFrame* f) {
  radio::PayloadReader r(payload);
  return r.U32(&f->handles) && r.U32(&f->messageHandles) && r.End();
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

coding::Bytes Encode(const StatusRequestFrame&) { return radio::FrameWriter(kNetworkStatus).Done(); }

coding::Bytes Encode(const NetworkStatusFrame& f) {
  radio::FrameWriter writer(kNetworkStatusReply);
  writer.U32(f.queueLimit).U32(static_cast<std::uint32_t>(f.members.size()));
  for (const MemberStatus& m : f.members) {
    writer.Text(m.number).Text(m.address).Text(m.root);
    writer.U32(m.served).U32(m.handles).U32(m.messageHandles).U32(m.outstanding).U32(m.waiting);
  }
  return writer.Done();
}

bool Decode(coding::ByteView payload, StatusRequestFrame*) { return payload.empty(); }

bool Decode(coding::ByteView payload, NetworkStatusFrame* f) {
  radio::PayloadReader r(payload);
  std::uint32_t count = 0;
  if (!r.U32(&f->queueLimit) || !r.U32(&count) || count > kMaxStatusMembers) return false;
  f->members.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    MemberStatus m;
    if (!r.Text(&m.number) || !r.Text(&m.address) || !r.Text(&m.root) || !r.U32(&m.served) || !r.U32(&m.handles) ||
        !r.U32(&m.messageHandles) || !r.U32(&m.outstanding) || !r.U32(&m.waiting)) {
      return false;
    }
    f->members.push_back(std::move(m));
  }
  return r.End();
}

}  // namespace simnet

namespace simnet {

coding::Bytes EncodeGatewayRegister() { return radio::FrameWriter(kGatewayRegister).Done(); }

coding::Bytes Encode(const GatewaySubmitFrame& f) {
  return radio::FrameWriter(kGatewaySubmit).U32(f.id).Text(f.from).Text(f.to).Blob(f.tpdu).Done();
}

coding::Bytes Encode(const GatewayResultFrame& f) {
  return radio::FrameWriter(kGatewayResult).U32(f.id).U32(f.code).U32(f.word).Done();
}

coding::Bytes Encode(const NetworkSendFrame& f) {
  radio::FrameWriter writer(kNetworkSend);
  writer.Text(f.to);
  WriteTpdus(&writer, f.tpdus);
  return writer.Done();
}

bool Decode(coding::ByteView payload, GatewaySubmitFrame* f) {
  radio::PayloadReader r(payload);
  return r.U32(&f->id) && r.Text(&f->from) && r.Text(&f->to) && r.Blob(&f->tpdu) && r.End();
}

bool Decode(coding::ByteView payload, GatewayResultFrame* f) {
  radio::PayloadReader r(payload);
  return r.U32(&f->id) && r.U32(&f->code) && r.U32(&f->word) && r.End();
}

bool Decode(coding::ByteView payload, NetworkSendFrame* f) {
  radio::PayloadReader r(payload);
  return r.Text(&f->to) && ReadTpdus(&r, &f->tpdus) && r.End();
}

}  // namespace simnet
