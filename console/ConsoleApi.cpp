// The console's JSON objects and request parsers (see ConsoleApi.h).
#include "console/ConsoleApi.h"

#include <cstdio>

#include "network/DeliverBuilder.h"
#include "network/Outbox.h"
#include "network/SimNetwork.h"
#include "platform/gsm7_alphabet.h"
#include "platform/strings.h"
#include "platform/tpdu.h"
#include "platform/udh.h"

namespace console {
namespace {

std::string Hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

const char* ElementName(std::uint8_t iei) {
  switch (iei) {
    case udh::kIeiConcatenated8BitReference: return "concatenated message, 8-bit reference";
    case udh::kIeiApplicationPort8Bit: return "application ports, 8-bit";
    case udh::kIeiApplicationPort16Bit: return "application ports, 16-bit";
    case udh::kIeiConcatenated16BitReference: return "concatenated message, 16-bit reference";
    case 0x01: return "special SMS message indication";
    case 0x24: return "national language single shift";
    case 0x25: return "national language locking shift";
    default: return "other";
  }
}

Json AddressJson(const char* role, const tpdu::Address& address) {
  return Json{{"field", role},
              {"text", simnet::AddressText(address)},
              {"type", simnet::TypeOfNumberName(address.typeOfNumber)},
              {"plan", static_cast<unsigned>(address.numberingPlan)}};
}

// Each element of the header, in order, named; stops at one that runs past
// the end (the header's parse says why).
Json ElementsJson(const coding::Bytes& header) {
  Json elements = Json::array();
  std::size_t at = 0;
  while (at + 2 <= header.size() && at + 2 + header[at + 1] <= header.size()) {
    const std::uint8_t iei = header[at];
    const std::uint8_t length = header[at + 1];
    elements.push_back(Json{{"iei", Hex8(iei)},
                            {"name", ElementName(iei)},
                            {"data", tpdu::FormatHex(coding::ByteView(header.data() + at + 2, length))}});
    at += 2u + length;
  }
  return elements;
}

// The header's ports and concatenation, and the body's text or bytes.
void UserDataJson(std::uint8_t dcs, const tpdu::UserData& data, Json* pOut) {
  Json& out = *pOut;
  const tpdu::DataCoding coding = tpdu::DecodeDataCoding(dcs);
  Json dcsJson{{"value", Hex8(dcs)},
               {"alphabet", simnet::AlphabetName(coding.alphabet)},
               {"compressed", coding.compressed}};
  dcsJson["class"] = coding.messageClass ? Json(static_cast<int>(*coding.messageClass)) : Json(nullptr);
  out["dcs"] = dcsJson;
  out["udl"] = data.bodyLength;
  if (data.header) {
    out["udh"] = tpdu::FormatHex(*data.header);
    out["elements"] = ElementsJson(*data.header);
    udh::Header header;
    if (std::optional<udh::Malformed> bad = udh::Parse(*data.header, &header)) {
      out["udhProblem"] = std::string(bad->reason) + " (element at " + std::to_string(bad->offset) + ")";
    }
  } else {
    out["udh"] = nullptr;
    out["elements"] = Json::array();
  }
  switch (tpdu::BodyUnitOf(coding)) {
    case tpdu::BodyUnit::kSeptet: {
      std::optional<std::vector<std::uint8_t>> septets = gsm7::UnpackSeptets(data.body, data.bodyLength);
      if (septets && !coding.compressed) {
        out["text"] = platform::Utf16ToUtf8(gsm7::SeptetsToText(*septets));
        return;
      }
      break;
    }
    case tpdu::BodyUnit::kUcs2Character: {
      if (coding.compressed) break;
      std::u16string units;
      for (std::size_t i = 0; i + 1 < data.body.size(); i += 2) {
        units.push_back(static_cast<char16_t>(coding::DecodeFixed16BE(&data.body[i])));
      }
      out["text"] = platform::Utf16ToUtf8(units);
      return;
    }
    case tpdu::BodyUnit::kOctet: break;
  }
  out["data"] = tpdu::FormatHex(data.body);
}

std::string TimeText(const tpdu::Timestamp& stamp) {
  char text[40];
  const int quarters = stamp.zoneQuarters < 0 ? -stamp.zoneQuarters : stamp.zoneQuarters;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", stamp.year, stamp.month, stamp.day,
                stamp.hour, stamp.minute, stamp.second, stamp.zoneQuarters < 0 ? '-' : '+', quarters / 4,
                (quarters % 4) * 15);
  return text;
}

// The header of a logged message, when its TPDU decodes.
std::optional<tpdu::UserData> UserDataOf(const simnet::LoggedMessage& message, std::uint8_t* pDcs) {
  if (message.kind == "submit") {
    tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(message.tpdu);
    if (!submit) return std::nullopt;
    *pDcs = submit->dataCodingScheme;
    return submit->userData;
  }
  tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(message.tpdu);
  if (!deliver) return std::nullopt;
  *pDcs = deliver->dataCodingScheme;
  return deliver->userData;
}

// A JSON object from a body; an error when it is none.
std::optional<ApiError> ParseObject(std::string_view body, Json* pJson) {
  if (body.size() > kMaxBodyBytes) return ApiError{413, "the request is larger than 64 KiB (send less)"};
  *pJson = Json::parse(body.begin(), body.end(), nullptr, false);
  if (pJson->is_discarded() || !pJson->is_object()) {
    return ApiError{400, "the body must be a JSON object (with Content-Type: application/json)"};
  }
  return std::nullopt;
}

// An optional string member; an error when present and not a string.
std::optional<ApiError> StringField(const Json& json, const char* name, std::optional<std::string>* pValue) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return ApiError{400, std::string("\"") + name + "\" must be a string"};
  *pValue = it->get<std::string>();
  return std::nullopt;
}

// An optional integer member in low..high.
std::optional<ApiError> IntField(const Json& json, const char* name, std::int64_t low, std::int64_t high,
                                 std::optional<std::int64_t>* pValue) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() || it->get<std::int64_t>() < low || it->get<std::int64_t>() > high) {
    return ApiError{400, std::string("\"") + name + "\" must be a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high)};
  }
  *pValue = it->get<std::int64_t>();
  return std::nullopt;
}

// The "pdu" member: one hex string or an array of them, each an SMS-DELIVER
// from `from` when given.
std::optional<ApiError> GivenPdus(const Json& pdu, const std::optional<std::string>& from,
                                  std::vector<coding::Bytes>* pTpdus) {
  std::vector<std::string> texts;
  if (pdu.is_string()) {
    texts.push_back(pdu.get<std::string>());
  } else if (pdu.is_array() && !pdu.empty() && pdu.size() <= simnet::kMaxControlParts) {
    for (const Json& part : pdu) {
      if (!part.is_string()) return ApiError{400, "\"pdu\" must be a hex string or an array of them"};
      texts.push_back(part.get<std::string>());
    }
  } else {
    return ApiError{400, "\"pdu\" must be a hex string or an array of 1 to 255 of them"};
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string part = texts.size() > 1 ? "part " + std::to_string(i + 1) + ": " : "";
    tpdu::Result<coding::Bytes> bytes = tpdu::ParseHex(texts[i]);
    if (!bytes) return ApiError{400, part + bytes.error().Message() + " (check the PDU)"};
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(*bytes);
    if (!deliver) return ApiError{400, part + deliver.error().Message() + " (check the PDU)"};
    const std::string sender = simnet::AddressText(deliver->originatingAddress);
    if (from && *from != sender) {
      return ApiError{400, part + "the PDU is from " + sender + ", not \"from\" " + *from +
                               " (leave \"from\" out or make them agree)"};
    }
    pTpdus->push_back(std::move(bytes).value());
  }
  return std::nullopt;
}

}  // namespace

Json MemberJson(const MemberView& member) {
  Json listeners = Json::array();
  if (member.snapshot) {
    for (const status::ListenerEntry& entry : member.snapshot->listeners) {
      char window[16];
      std::snprintf(window, sizeof window, "0x%08X", static_cast<unsigned>(entry.dwWindow));
      listeners.push_back(Json{{"port", entry.nPort}, {"window", window}});
    }
  }
  const simnet::MemberStatus network = member.network.value_or(simnet::MemberStatus{});
  return Json{{"number", member.record.number.Text()},
              {"address", member.record.address},
              {"root", member.record.root},
              {"daemon", member.snapshot.has_value()},
              {"listeners", listeners},
              {"served", network.served != 0},
              {"handles", network.handles},
              {"messageHandles", network.messageHandles},
              {"outstanding", network.outstanding},
              {"waiting", network.waiting}};
}

Json MessageJson(const simnet::LoggedMessage& message) {
  Json out{{"id", message.id},
           {"time", simnet::IsoUtcTime(message.time)},
           {"from", message.from},
           {"to", message.to},
           {"kind", message.kind},
           {"state", message.state},
           {"reason", message.reason},
           {"ports", nullptr},
           {"parts", nullptr},
           {"alphabet", nullptr},
           {"summary", ""}};
  std::uint8_t dcs = 0;
  std::optional<tpdu::UserData> data = UserDataOf(message, &dcs);
  if (!data) {
    out["summary"] = "(the TPDU does not decode)";
    return out;
  }
  out["alphabet"] = simnet::AlphabetName(tpdu::DecodeDataCoding(dcs).alphabet);
  udh::Header header;
  if (data->header && !udh::Parse(*data->header, &header)) {
    if (header.ports) out["ports"] = Json{{"destination", header.ports->destination}, {"source", header.ports->source}};
    if (header.concatenation) {
      out["parts"] = Json{{"reference", header.concatenation->reference},
                          {"sequence", header.concatenation->sequence},
                          {"count", header.concatenation->count}};
    }
  }
  Json body;
  UserDataJson(dcs, *data, &body);
  if (body.contains("text")) {
    std::string text = body["text"].get<std::string>();
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    out["summary"] = text;
  } else {
    out["summary"] = std::to_string(data->body.size()) + " bytes";
  }
  return out;
}

Json DecodeTpduJson(const coding::Bytes& tpdu, bool bSubmit) {
  Json out;
  out["firstOctet"] = tpdu.empty() ? Json(nullptr) : Json(Hex8(tpdu[0]));
  if (bSubmit) {
    tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(tpdu);
    if (!submit) return Json{{"error", submit.error().Message()}, {"firstOctet", out["firstOctet"]}};
    out["type"] = "SMS-SUBMIT";
    out["flags"] = Json{{"rejectDuplicates", submit->rejectDuplicates},
                        {"statusReportRequest", submit->statusReportRequest},
                        {"replyPath", submit->replyPath},
                        {"udhi", submit->userData.header.has_value()},
                        {"validityFormat", static_cast<int>(submit->validityPeriod.format)}};
    out["reference"] = submit->messageReference;
    out["address"] = AddressJson("TP-DA", submit->destinationAddress);
    out["pid"] = Hex8(submit->protocolIdentifier);
    UserDataJson(submit->dataCodingScheme, submit->userData, &out);
    return out;
  }
  tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(tpdu);
  if (!deliver) return Json{{"error", deliver.error().Message()}, {"firstOctet", out["firstOctet"]}};
  out["type"] = "SMS-DELIVER";
  out["flags"] = Json{{"moreMessagesToSend", deliver->moreMessagesToSend},
                      {"loopPrevention", deliver->loopPrevention},
                      {"statusReportIndication", deliver->statusReportIndication},
                      {"replyPath", deliver->replyPath},
                      {"udhi", deliver->userData.header.has_value()}};
  out["address"] = AddressJson("TP-OA", deliver->originatingAddress);
  out["pid"] = Hex8(deliver->protocolIdentifier);
  out["timestamp"] = TimeText(deliver->serviceCentreTimeStamp);
  UserDataJson(deliver->dataCodingScheme, deliver->userData, &out);
  return out;
}

Json MessageDetailJson(const simnet::LoggedMessage& message) {
  Json out = MessageJson(message);
  out["tpdu"] = tpdu::FormatHex(message.tpdu);
  out["decoded"] = DecodeTpduJson(message.tpdu, message.kind == "submit");
  return out;
}

Json ErrorJson(const std::string& message) { return Json{{"error", message}}; }

std::optional<std::int64_t> ParseId(std::string_view text) {
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > (std::int64_t{1} << 53)) return std::nullopt;
  return value;
}

std::optional<ApiError> ParseListQuery(const std::optional<std::string>& after, const std::optional<std::string>& limit,
                                       ListQuery* pQuery) {
  *pQuery = ListQuery{};
  if (after && *after != "0") {
    std::optional<std::int64_t> id = ParseId(*after);
    if (!id) return ApiError{400, "after must be a message id (a whole number from 0)"};
    pQuery->after = *id;
  }
  if (limit) {
    std::optional<std::int64_t> count = ParseId(*limit);
    if (!count || *count > static_cast<std::int64_t>(kMaxListLimit)) {
      return ApiError{400, "limit must be a whole number from 1 to " + std::to_string(kMaxListLimit)};
    }
    pQuery->limit = static_cast<std::size_t>(*count);
  }
  return std::nullopt;
}

std::optional<ApiError> ParseSendRequest(std::string_view body, std::int64_t now, simnet::NetworkSendFrame* pFrame) {
  Json json;
  if (std::optional<ApiError> bad = ParseObject(body, &json)) return bad;
  std::optional<std::string> from, to, text, hex;
  std::optional<std::int64_t> port, parts;
  for (auto problem : {StringField(json, "from", &from), StringField(json, "to", &to), StringField(json, "text", &text),
                       StringField(json, "hex", &hex), IntField(json, "port", 1, 65535, &port),
                       IntField(json, "parts", 1, 255, &parts)}) {
    if (problem) return problem;
  }
  const bool bPdu = json.contains("pdu") && !json["pdu"].is_null();
  if (!to) return ApiError{400, "\"to\" is missing (a member's number, such as +15555550101)"};
  std::optional<simnet::Number> member = simnet::ParseNumber(*to);
  if (!member) return ApiError{400, "bad \"to\" '" + *to + "' (a member's number, such as +15555550101)"};
  if ((text ? 1 : 0) + (hex ? 1 : 0) + (bPdu ? 1 : 0) != 1) {
    return ApiError{400, "give one of \"text\", \"hex\" or \"pdu\""};
  }
  simnet::NetworkSendFrame frame;
  frame.to = member->Text();
  if (bPdu) {
    if (port || parts) return ApiError{400, "\"pdu\" goes without \"port\" and \"parts\": the PDU holds them"};
    if (std::optional<ApiError> bad = GivenPdus(json["pdu"], from, &frame.tpdus)) return bad;
    *pFrame = std::move(frame);
    return std::nullopt;
  }
  if (!from) return ApiError{400, "\"from\" is missing (the sender: any number, or a name)"};
  simnet::DeliverRequest build;
  std::string problem;
  if (!simnet::ParseSender(*from, &build.sender, &problem)) return ApiError{400, problem};
  if (text) {
    build.text = *text;
  } else {
    build.payload = simnet::DeliverRequest::Payload::kData;
    tpdu::Result<coding::Bytes> data = tpdu::ParseHex(*hex);
    if (!data) return ApiError{400, "bad \"hex\": " + data.error().reason};
    build.data = std::move(data).value();
  }
  if (port) {
    build.port = static_cast<std::uint16_t>(*port);
    build.sourcePort = static_cast<std::uint16_t>(*port);
  }
  if (parts) build.parts = static_cast<std::uint32_t>(*parts);
  tpdu::Result<tpdu::Timestamp> stamp = tpdu::TimestampFromUnixSeconds(now);
  if (!stamp) return ApiError{500, "the system clock is outside what an SMS time stamp can carry"};
  build.time = *stamp;
  if (!simnet::BuildDeliveries(build, &frame.tpdus, &problem)) return ApiError{400, problem};
  *pFrame = std::move(frame);
  return std::nullopt;
}

std::optional<ApiError> ParseFaultRequest(std::string_view number, std::string_view body,
                                          simnet::MemberFaultFrame* pFrame) {
  std::optional<simnet::Number> member = simnet::ParseNumber(number);
  if (!member) return ApiError{404, "no member has the number '" + std::string(number) + "' (see /api/members)"};
  Json json;
  if (std::optional<ApiError> bad = ParseObject(body, &json)) return bad;
  std::optional<std::string> spec;
  if (std::optional<ApiError> bad = StringField(json, "fault", &spec)) return bad;
  if (!spec) return ApiError{400, "\"fault\" is missing (the words of ostrid network fault, such as \"detach\")"};
  simnet::Fault fault;
  std::string problem;
  if (!simnet::ParseMemberFault(*spec, &fault, &problem)) return ApiError{400, problem};
  *pFrame = simnet::MemberFaultFrame{member->Text(), *spec};
  return std::nullopt;
}

}  // namespace console
