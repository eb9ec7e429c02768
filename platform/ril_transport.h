// The RIL's socket transport: the Radio of the simulated network, reached at
// a Unix stream socket (a device's run/radio.sock) and spoken to in whole
// frames of platform/radio_protocol.h.
//
// Contract (beyond platform/ril_radio.h's):
// - Connect bounds every step: the connect to a full backlog and each later
//   write by a 5 s send timeout, the radio's answer to the registration by
//   5 s. A path longer than a socket address takes is RIL_E_RADIONOTAVAILABLE.
// - The connection takes kMemoryAvailable when the radio's kRegistered
//   status said so (radio::kTakesMemoryAvailable).
// - A frame of a kind the RIL does not read, one that does not decode, or a
//   length past the frame limit ends the connection (Ended).
#pragma once

#include <memory>
#include <string>

#include "platform/ril_radio.h"

namespace ril {

// The simulated network's radio at a socket path.
class SocketRadio final : public Radio {
 public:
  explicit SocketRadio(std::string path) : m_path(std::move(path)) {}

  HRESULT Connect(const radio::RegisterFrame& registration, int wakeFd,
                  std::unique_ptr<Connection>* pConnection) override;

 private:
  const std::string m_path;
};

}  // namespace ril
