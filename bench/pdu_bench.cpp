// Costs of taking a received SMS apart: decoding an SMS-DELIVER TPDU (a
// published concatenated 7-bit part, and a UCS-2 message to an application
// port in three parts, as the VM's listeners get them) and parsing the user
// data header of such a part.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/UserDataHeader.h"
#include "platform/tpdu.h"

namespace {

// Part 1 of 2 of a concatenated 7-bit message: 153 septets after the header.
const char kSevenBitPart[] =
    "440B816105224431F700007060217175830AA005000300020162B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562"
    "B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168B"
    "C562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562";

// The header of part 1 of 3 to port 5000 from port 0: the 16-bit port
// element, then the 8-bit concatenation element.
const tpdu::Bytes kPortAndConcatHeader = {0x05, 0x04, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0x2A, 0x03, 0x01};

// A UCS-2 part to port 5000: the header above and 63 characters.
tpdu::Bytes Ucs2PortPart() {
  tpdu::Deliver deliver;
  deliver.originatingAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  deliver.originatingAddress.digits = "4471234567";
  deliver.dataCodingScheme = tpdu::DataCodingOctet(tpdu::Alphabet::kUcs2);
  deliver.serviceCentreTimeStamp = {2009, 6, 1, 0, 0, 0, 4};
  deliver.userData.header = kPortAndConcatHeader;
  deliver.userData.bodyLength = 63;
  for (int i = 0; i < 63; ++i) {
    deliver.userData.body.push_back(0x04);
    deliver.userData.body.push_back(static_cast<std::uint8_t>(0x10 + i));  // Cyrillic letters
  }
  tpdu::Result<tpdu::Bytes> encoded = tpdu::EncodeDeliver(deliver);
  return encoded ? *encoded : tpdu::Bytes();
}

void DecodeEach(benchmark::State& state, const tpdu::Bytes& pdu) {
  if (pdu.empty() || !tpdu::DecodeDeliver(pdu)) {
    state.SkipWithError("the PDU does not decode");
    return;
  }
  for (auto _ : state) {
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(pdu);
    benchmark::DoNotOptimize(deliver);
  }
}

void BM_DecodeDeliverSevenBitPart(benchmark::State& state) {
  tpdu::Result<tpdu::Bytes> pdu = tpdu::ParseHex(kSevenBitPart);
  DecodeEach(state, pdu ? *pdu : tpdu::Bytes());
}
BENCHMARK(BM_DecodeDeliverSevenBitPart);

void BM_DecodeDeliverUcs2PortPart(benchmark::State& state) { DecodeEach(state, Ucs2PortPart()); }
BENCHMARK(BM_DecodeDeliverUcs2PortPart);

void BM_ParseUdhPortAndConcat(benchmark::State& state) {
  UdhInfo info;
  for (auto _ : state) {
    HRESULT hr = ParseUdh(kPortAndConcatHeader.data(), static_cast<int>(kPortAndConcatHeader.size()), &info);
    benchmark::DoNotOptimize(hr);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ParseUdhPortAndConcat);

}  // namespace
