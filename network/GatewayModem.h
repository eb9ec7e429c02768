// The gateway `ostrid network gateway modem at:PATH[,BAUD]`: registers at a
// network's socket (network/Gateway.h has the network's side) and takes the
// network's messages for unknown numbers out through a GSM modem, and the
// SMS the modem receives into the network. The modem is driven by the modem
// broker (network/ModemService.h) with one in-process RIL handle, so its
// start-up, send path, acknowledgements and reopening are the broker's.
//
// Contract:
// - Each kGatewaySubmit goes out as AT+CMGS; the modem's answer is its
//   kGatewayResult: RIL_RESULT_OK with the +CMGS reference, or
//   RIL_RESULT_ERROR with the broker's word (modem::CmsErrorWord for
//   +CMS ERROR: n). A TPDU that is no SMS-SUBMIT gets RIL_RESULT_ERROR with
//   E_INVALIDARG.
// - Each SMS-DELIVER the modem receives is handed with a kNetworkSend, one
//   message a frame, in the order received, to the member its destination
//   port (the user data header's 16-bit application port element) is mapped
//   to in `portMembers`, else to the member `to`. The modem is told it was
//   taken (AT+CNMA, or AT+CMGD for a stored one) only once the network
//   answered that the member's device took it; when the network could not,
//   or there is no member to hand it to (one line says so), the modem is
//   told the message was not kept (AT+CNMA=2, or it stays in the modem's
//   storage, where the broker offers it again later). A TPDU that is no
//   SMS-DELIVER is acknowledged and dropped, with a line.
// - Without an explicit `to`, the network's only member is chosen when the
//   gateway starts; a network with none or several needs one named, unless
//   ports are mapped (then messages for other ports have no member).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "network/ModemService.h"
#include "network/RadioLink.h"

namespace simnet {

class ModemGateway {
 public:
  struct Options {
    ModemOptions modem;
    std::string to;  // the member that gets what the modem receives; empty: the only one
    // Destination port -> the member that gets the messages for it.
    std::map<std::uint16_t, std::string> portMembers;
  };

  // `log` takes each line of the gateway's and the modem's log (any thread).
  ModemGateway(Options options, std::function<void(const std::string&)> log);
  ModemGateway(const ModemGateway&) = delete;
  ModemGateway& operator=(const ModemGateway&) = delete;

  // Registers at the network's socket `socketPath` and serves until the
  // network closes the connection or the stop switch is pulled. Logs
  // "gateway: registered at PATH" once registered. 0 when it ended by the
  // switch, else 1 with one line in *pProblem (no network, no member to
  // hand messages to, another gateway, the network went away).
  int Serve(const std::string& socketPath, std::string* pProblem);

  std::shared_ptr<StopSwitch> StopHandle() const { return m_stop; }

 private:
  const Options m_options;
  const std::function<void(const std::string&)> m_log;
  std::shared_ptr<StopSwitch> m_stop = std::make_shared<StopSwitch>();
};

// The member that gets what the modem receives for no mapped port: `to`
// when given, else the network's only member (asked at `socketPath`).
// nullopt with one line in *pProblem when there is none to choose; with
// `bPortsMapped`, "" (no member) instead when the network has none or
// several.
std::optional<std::string> ChooseGatewayMember(const std::string& socketPath, const std::string& to, bool bPortsMapped,
                                               std::string* pProblem);

// Reads "PORT=NUMBER" (PORT 0..65535, NUMBER a member's) into *pPortMembers;
// a port given twice is refused. False with one line in *pProblem.
bool ParsePortMember(const std::string& text, std::map<std::uint16_t, std::string>* pPortMembers,
                     std::string* pProblem);

// The destination port of an SMS-DELIVER's user data header; nullopt
// without one (or for a TPDU that does not read).
std::optional<std::uint16_t> DestinationPort(const coding::Bytes& tpdu);

}  // namespace simnet
