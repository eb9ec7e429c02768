// RILMESSAGE records to and from TPDUs (see ril_record.h).
#include "platform/ril_record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gsm7_alphabet.h"

namespace ril {

namespace {

tpdu::Error Refuse(tpdu::Field field, std::string reason) { return tpdu::Error{field, std::move(reason)}; }

// Copies text into a record's address, zero-terminated. REQUIRES: it fits.
void CopyAddress(std::u16string_view text, RILADDRESS* pAddress) {
  std::copy(text.begin(), text.end(), pAddress->wszAddress);
  pAddress->wszAddress[text.size()] = 0;
}

// Fills an incoming record from a decoded SMS-DELIVER; the Error names the
// field that does not fit the record.
std::optional<tpdu::Error> FillIncoming(const tpdu::Deliver& deliver, RILMESSAGE* pMsg) {
  std::memset(pMsg, 0, sizeof *pMsg);
  pMsg->cbSize = sizeof(RILMESSAGE);
  pMsg->dwType = RIL_MSGTYPE_IN_DELIVER;

  const tpdu::Address& from = deliver.originatingAddress;
  RILADDRESS& address = pMsg->raOrigAddress;
  address.cbSize = sizeof(RILADDRESS);
  address.dwType = static_cast<DWORD>(from.typeOfNumber);
  address.dwNumPlan = static_cast<DWORD>(from.numberingPlan);
  const std::u16string text = from.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric
                                  ? gsm7::SeptetsToText(from.septets)
                                  : std::u16string(from.digits.begin(), from.digits.end());
  if (text.size() >= RIL_ADDRESS_UNITS) return Refuse(tpdu::Field::kTpOa, "address too long for the record");
  CopyAddress(text, &address);

  const tpdu::Timestamp utc = tpdu::ToUtc(deliver.serviceCentreTimeStamp);
  SYSTEMTIME& time = pMsg->stSCReceiveTime;
  time.wYear = static_cast<WORD>(utc.year);
  time.wMonth = static_cast<WORD>(utc.month);
  time.wDayOfWeek = static_cast<WORD>(tpdu::DayOfWeek(utc.year, utc.month, utc.day));
  time.wDay = static_cast<WORD>(utc.day);
  time.wHour = static_cast<WORD>(utc.hour);
  time.wMinute = static_cast<WORD>(utc.minute);
  time.wSecond = static_cast<WORD>(utc.second);

  const tpdu::DataCoding coding = tpdu::DecodeDataCoding(deliver.dataCodingScheme);
  RILMSGDCS& dcs = pMsg->rmdDataCoding;
  dcs.cbSize = sizeof(RILMSGDCS);
  // A compressed body is octets whatever its alphabet.
  dcs.dwAlphabet = coding.compressed ? RIL_DCSALPHABET_8BIT : static_cast<DWORD>(coding.alphabet);
  if (coding.messageClass) dcs.dwMsgClass = kMsgClassBase + static_cast<DWORD>(*coding.messageClass);

  const tpdu::UserData& data = deliver.userData;
  if (data.header) {
    if (data.header->size() > RIL_HDR_BYTES) return Refuse(tpdu::Field::kTpUd, "header too long for the record");
    std::copy(data.header->begin(), data.header->end(), pMsg->rgbHdr);
    pMsg->cbHdrLength = static_cast<DWORD>(data.header->size());
  }
  if (data.body.size() > RIL_MSG_BYTES) return Refuse(tpdu::Field::kTpUd, "body too long for the record");
  std::copy(data.body.begin(), data.body.end(), pMsg->rgbMsg);
  pMsg->cchMsgLength = static_cast<DWORD>(data.bodyLength);
  return std::nullopt;
}

// The destination of an outgoing record as a TP-DA, or why it cannot be one.
std::optional<tpdu::Error> ReadDestination(const RILADDRESS& address, tpdu::Address* pTo) {
  switch (address.dwType) {
    case RIL_ADDRTYPE_UNKNOWN: pTo->typeOfNumber = tpdu::TypeOfNumber::kUnknown; break;
    case RIL_ADDRTYPE_INTERNATIONAL: pTo->typeOfNumber = tpdu::TypeOfNumber::kInternational; break;
    case RIL_ADDRTYPE_NATIONAL: pTo->typeOfNumber = tpdu::TypeOfNumber::kNational; break;
    default: return Refuse(tpdu::Field::kTpDa, "address type " + std::to_string(address.dwType) + " cannot be sent");
  }
  if (address.dwNumPlan > 15) {
    return Refuse(tpdu::Field::kTpDa, "numbering plan " + std::to_string(address.dwNumPlan) + " exceeds 15");
  }
  pTo->numberingPlan = static_cast<tpdu::NumberingPlan>(address.dwNumPlan);
  std::size_t i = address.wszAddress[0] == u'+' ? 1 : 0;
  for (; i < RIL_ADDRESS_UNITS && address.wszAddress[i] != 0; ++i) {
    const WCHAR unit = address.wszAddress[i];
    if (unit > 0x7F) return Refuse(tpdu::Field::kTpDa, "address holds a character that is no digit");
    pTo->digits.push_back(static_cast<char>(unit));  // the codec refuses what is no digit
  }
  if (i == RIL_ADDRESS_UNITS) return Refuse(tpdu::Field::kTpDa, "address not terminated");
  if (pTo->digits.empty()) return Refuse(tpdu::Field::kTpDa, "no address");
  return std::nullopt;
}

// TP-DCS for an outgoing record's coding, or why there is none.
tpdu::Result<std::uint8_t> ReadDataCoding(const RILMSGDCS& dcs) {
  tpdu::Alphabet alphabet;
  switch (dcs.dwAlphabet) {
    case RIL_DCSALPHABET_DEFAULT: alphabet = tpdu::Alphabet::kGsm7Bit; break;
    case RIL_DCSALPHABET_8BIT: alphabet = tpdu::Alphabet::kEightBit; break;
    case RIL_DCSALPHABET_UCS2: alphabet = tpdu::Alphabet::kUcs2; break;
    default: return Refuse(tpdu::Field::kTpDcs, "alphabet " + std::to_string(dcs.dwAlphabet) + " is unknown");
  }
  std::optional<tpdu::MessageClass> messageClass;
  if (dcs.dwMsgClass > kMsgClassBase + 3) {
    return Refuse(tpdu::Field::kTpDcs, "message class " + std::to_string(dcs.dwMsgClass) + " is unknown");
  }
  if (dcs.dwMsgClass != 0) messageClass = static_cast<tpdu::MessageClass>(dcs.dwMsgClass - kMsgClassBase);
  return tpdu::DataCodingOctet(alphabet, messageClass);
}

}  // namespace

std::optional<tpdu::Error> DecodeIncoming(coding::ByteView tpdu, RILMESSAGE* pMsg) {
  tpdu::Result<tpdu::Deliver> decoded = tpdu::DecodeDeliver(tpdu);
  if (!decoded) return decoded.error();
  return FillIncoming(*decoded, pMsg);
}

tpdu::Result<coding::Bytes> EncodeOutgoing(const RILMESSAGE& msg) {
  if (msg.cbSize != sizeof(RILMESSAGE)) {
    return Refuse(tpdu::Field::kPdu,
                  "record size " + std::to_string(msg.cbSize) + " is not " + std::to_string(sizeof(RILMESSAGE)));
  }
  if (msg.dwType != RIL_MSGTYPE_OUT_SUBMIT) return Refuse(tpdu::Field::kTpMti, "the record is no outgoing message");
  if (msg.cbHdrLength > RIL_HDR_BYTES) {
    return Refuse(tpdu::Field::kTpUd, "header length " + std::to_string(msg.cbHdrLength) + " exceeds the record's " +
                                          std::to_string(RIL_HDR_BYTES));
  }

  tpdu::Submit submit;  // TP-MR 0: the network numbers the messages of a device
  if (std::optional<tpdu::Error> error = ReadDestination(msg.raDestAddress, &submit.destinationAddress)) return *error;
  tpdu::Result<std::uint8_t> dcs = ReadDataCoding(msg.rmdDataCoding);
  if (!dcs) return dcs.error();
  submit.dataCodingScheme = *dcs;

  tpdu::UserData& data = submit.userData;
  if (msg.cbHdrLength != 0) data.header.emplace(msg.rgbHdr, msg.rgbHdr + msg.cbHdrLength);
  const std::size_t octets = tpdu::BodyOctets(tpdu::BodyUnitOf(tpdu::DecodeDataCoding(submit.dataCodingScheme)),
                                              msg.cchMsgLength);
  if (octets > RIL_MSG_BYTES) {
    return Refuse(tpdu::Field::kTpUd, "body of " + std::to_string(octets) + " octets exceeds the record's " +
                                          std::to_string(RIL_MSG_BYTES));
  }
  data.bodyLength = msg.cchMsgLength;
  data.body.assign(msg.rgbMsg, msg.rgbMsg + octets);
  return tpdu::EncodeSubmit(submit);
}

}  // namespace ril
