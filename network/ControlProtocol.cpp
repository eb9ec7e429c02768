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

}  // namespace simnet
