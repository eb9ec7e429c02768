// The seam between a RIL handle (platform/ril_handle.h) and the radio it
// talks to. A handle knows only these two interfaces: a Radio makes
// registered connections, a Connection carries one registration's traffic
// in the vocabulary of the RIL's frames (platform/radio_protocol.h). The
// simulated network over run/radio.sock (platform/ril_transport.h) is the
// first backend; another radio (a modem broker, a modem driven by commands)
// is one more pair of implementations, chosen in the handle table
// (platform/ril.cpp), and the handle's state machine stays as it is.
//
// Contract for implementations:
// - Calls return values, never throw for anything the radio does, and do
//   not log.
// - A handle wakes its blocking calls through a descriptor of its own that
//   turns readable (and stays so) once the handle is closing: Connect and
//   Next return promptly when it does.
// - A Connection is read by one thread (Next) while others may Send and
//   Break it; the handle never runs two Sends at once.
#pragma once

#include <memory>
#include <variant>

#include "platform/radio_protocol.h"
#include "platform/win_types.h"

namespace ril {

// Next's answer when the connection is over: the radio hung up, failed, or
// sent what the RIL does not speak. The handle connects again.
struct Ended {};
// Next's answer when the wake descriptor turned readable.
struct Woken {};

// What the radio sent, or why there is nothing.
using Event = std::variant<radio::SubmitAckFrame, radio::SendResultFrame, radio::DeliverFrame, Ended, Woken>;

// One registration's connection to the radio.
class Connection {
 public:
  virtual ~Connection() = default;

  // Hands a submit to the radio, which answers it with a SubmitAckFrame and,
  // once accepted, a SendResultFrame. False when the connection has failed.
  virtual bool Send(const radio::SubmitFrame& submit) = 0;
  // Answers a DeliverFrame. False when the connection has failed.
  virtual bool Send(const radio::DeliveredFrame& answer) = 0;
  // Whether the radio said at registration that it takes kMemoryAvailable
  // (radio_protocol.h); a radio that did not is never sent one.
  virtual bool TakesMemoryAvailable() const { return false; }
  // Tells the radio the device has room for messages again. REQUIRES:
  // TakesMemoryAvailable. False when the connection has failed.
  virtual bool SendMemoryAvailable() { return false; }
  // Waits for what the radio sends next, in its order, or until wakeFd is
  // readable (Woken; a frame already received still comes first).
  virtual Event Next(int wakeFd) = 0;
  // Ends the connection from any thread: a Next waiting, or any later one,
  // gives Ended.
  virtual void Break() = 0;
};

// Where a handle's connections come from.
class Radio {
 public:
  virtual ~Radio() = default;

  // Connects and registers: S_OK with *pConnection set; the radio's code
  // when it refuses the registration; RIL_E_RADIONOTAVAILABLE when it cannot
  // be reached, does not answer within a few seconds, or wakeFd (when not
  // -1) turns readable first. *pConnection is left alone on a failure.
  virtual HRESULT Connect(const radio::RegisterFrame& registration, int wakeFd,
                          std::unique_ptr<Connection>* pConnection) = 0;
};

}  // namespace ril
