// The radio service: what the RIL handles of one device ask of the radio
// behind its run/radio.sock, apart from the socket. The connection
// (network/RadioLink) decodes a handle's frames and calls these; the service
// answers through the handle's FrameSink. The simulated network's Subscriber
// is one implementation; any other radio (a modem behind AT commands, a
// scripted one in tests) is another, and nothing else changes.
//
// Contract:
// - Calls may come from any connection's thread at any time; an
//   implementation guards its own state.
// - Register answers kRegistered through the sink before it returns, so that
//   no other frame can reach the handle first. Everything else the service
//   sends a handle (kSubmitAck, kSendResult, kDeliver) goes through that sink,
//   in the order the service decided it.
// - Nothing a connection sends may make the service fail: an undecodable
//   TPDU is refused, an answer nobody waits for is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "network/ControlProtocol.h"
#include "platform/coding.h"
#include "platform/radio_protocol.h"
#include "platform/win_types.h"

namespace simnet {

// Where the service sends the frames meant for one RIL handle: whole frames,
// header included. Send must not block and must not call into the service
// (the service may hold a lock while it sends); a sink whose connection is
// gone drops what it is given.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Send(coding::Bytes frame) = 0;
  // Queues all of `frames` or none of them: false, with nothing queued and
  // the connection left open, when they do not fit what the sink may hold.
  // The default sends each.
  virtual bool TrySend(std::vector<coding::Bytes> frames) {
    for (coding::Bytes& frame : frames) Send(std::move(frame));
    return true;
  }
};

// A registered RIL handle; a service never gives the same id twice.
using HandleId = std::uint64_t;

class RadioService {
 public:
  virtual ~RadioService() = default;

  // A handle's kRegister: answers kRegistered through `sink`. S_OK with the
  // handle's id in *pId, which the connection then gives with every call for
  // the handle; or a failure (nothing stored), after which the connection
  // closes.
  virtual HRESULT Register(std::shared_ptr<FrameSink> sink, const radio::RegisterFrame& frame, HandleId* pId) = 0;

  // The handle's connection closed: the service forgets it.
  virtual void Unregister(HandleId id) = 0;

  // A handle's kSubmit: answered by kSubmitAck, and by kSendResult when the
  // acknowledgement was S_OK.
  virtual void Submit(HandleId id, const radio::SubmitFrame& frame) = 0;

  // A handle's kDelivered: its answer to a kDeliver the service sent.
  virtual void Delivered(HandleId id, const radio::DeliveredFrame& frame) = 0;

  // A handle's kMemoryAvailable: its device has room for messages again
  // after it refused one for memory. A service that does not act on it
  // ignores it (the default); the connection stays open either way.
  virtual void MemoryAvailable(HandleId /*id*/) {}
};

// The control commands a device's radio socket also takes (`ostrid radio
// deliver`, `ostrid radio fault`, and the query of `ostrid daemon status`).
// Optional: a connection to a radio without them closes at such a frame.
// Same threading as RadioService.
class RadioControl {
 public:
  virtual ~RadioControl() = default;
  virtual ControlReplyFrame Deliver(const ControlDeliverFrame& frame) = 0;
  virtual ControlReplyFrame InjectFault(const ControlFaultFrame& frame) = 0;
  // What the radio holds for the device (kControlQuery); nullopt from a radio
  // that does not tell, whose connection then closes.
  virtual std::optional<ControlStateFrame> State() { return std::nullopt; }
};

}  // namespace simnet
