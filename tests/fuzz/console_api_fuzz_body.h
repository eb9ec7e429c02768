// The console's request parsing fed arbitrary bytes, shared by the libFuzzer
// target and the normal suite's run of its seeds. The first byte picks the
// parser (a send body, a fault body with a member number, the list's query);
// the rest is its input. Every input must end in a refusal or in a request
// whose every TPDU decodes as an SMS-DELIVER, 1 to 255 of them, for a member
// number that reads: nothing unchecked reaches a device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/ConsoleApi.h"
#include "network/SimNetwork.h"
#include "platform/tpdu.h"

namespace consolefuzz {

// Empty when the property holds, else what broke.
inline std::string ParseOne(const std::uint8_t* pData, std::size_t cbData) {
  if (cbData == 0) return "";
  const std::string_view input(reinterpret_cast<const char*>(pData + 1), cbData - 1);
  switch (pData[0] % 3) {
    case 0: {
      simnet::NetworkSendFrame frame;
      std::optional<console::ApiError> bad = console::ParseSendRequest(input, 1700000000, &frame);
      if (bad) return bad->message.empty() || bad->status < 400 ? "a refusal without its line" : "";
      if (frame.tpdus.empty() || frame.tpdus.size() > simnet::kMaxControlParts) return "a send of no or too many parts";
      if (!simnet::ParseNumber(frame.to)) return "a send to a number that does not read";
      for (const coding::Bytes& tpdu : frame.tpdus) {
        if (!tpdu::DecodeDeliver(tpdu)) return "a send whose TPDU does not decode";
      }
      return "";
    }
    case 1: {
      const std::size_t slash = input.find('/');
      simnet::MemberFaultFrame frame;
      std::optional<console::ApiError> bad =
          console::ParseFaultRequest(input.substr(0, slash),
                                     slash == std::string_view::npos ? "" : input.substr(slash + 1), &frame);
      if (bad) return bad->message.empty() ? "a refusal without its line" : "";
      simnet::Fault fault;
      std::string problem;
      if (!simnet::ParseNumber(frame.number) || !simnet::ParseMemberFault(frame.spec, &fault, &problem)) {
        return "a fault accepted that the network's grammar refuses";
      }
      return "";
    }
    default: {
      const std::size_t amp = input.find('&');
      console::ListQuery query;
      std::optional<console::ApiError> bad =
          console::ParseListQuery(std::string(input.substr(0, amp)),
                                  amp == std::string_view::npos
                                      ? std::nullopt
                                      : std::optional<std::string>(std::string(input.substr(amp + 1))),
                                  &query);
      if (!bad && (query.limit < 1 || query.limit > console::kMaxListLimit || query.after < 0)) {
        return "a query out of range accepted";
      }
      return "";
    }
  }
}

}  // namespace consolefuzz
