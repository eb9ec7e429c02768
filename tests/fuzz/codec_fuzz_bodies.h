// One input through the user data header parser and one through the GSM
// 7-bit decoder, with the properties that must hold for any input. Shared by
// the libFuzzer targets and the bounded random-input test, so both check the
// same things. Each body returns an empty string, or what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/UserDataHeader.h"
#include "platform/files.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/WString.h"

namespace codecfuzz {

// Sends the debug output nowhere: the decoder writes a line per unknown
// pair, which would only slow a fuzzer down.
inline void DiscardDebugOutput() {
  platform::SetDebugOutputHook([](const std::u16string&) {});
}

// DiscardDebugOutput while it lives.
class QuietDebugOutput {
 public:
  QuietDebugOutput() { DiscardDebugOutput(); }
  ~QuietDebugOutput() { platform::SetDebugOutputHook(nullptr); }
  QuietDebugOutput(const QuietDebugOutput&) = delete;
  QuietDebugOutput& operator=(const QuietDebugOutput&) = delete;
};

// The whole input is the header. The parser must not read outside it (the
// sanitizers see to that: the input is exactly its own allocation), must
// answer S_OK or E_FAIL, and on success leave values a header can give.
inline std::string ParseUdhOne(const std::uint8_t* pData, std::size_t cbData) {
  const std::vector<BYTE> header(pData, pData + cbData);
  UdhInfo info;
  const HRESULT hr = ParseUdh(header.empty() ? nullptr : header.data(), static_cast<int>(header.size()), &info);
  if (header.empty()) {
    return hr == E_INVALIDARG ? "" : "empty header not refused as E_INVALIDARG";
  }
  if (hr != S_OK && hr != E_FAIL) {
    return "unexpected result " + std::to_string(hr);
  }
  if (hr == S_OK) {
    if (info.m_nDstPort < -1 || info.m_nDstPort > 0xFFFF || info.m_nSrcPort < -1 || info.m_nSrcPort > 0xFFFF) {
      return "port out of range";
    }
    if ((info.m_nDstPort == -1) != (info.m_nSrcPort == -1)) {
      return "only one of the two ports set";
    }
    if (info.m_cRefNumBits != 0 && info.m_cRefNumBits != 8 && info.m_cRefNumBits != 16) {
      return "reference width " + std::to_string(info.m_cRefNumBits);
    }
    if (info.m_cRefNumBits == 8 && info.m_wRefNum > 0xFF) {
      return "8-bit reference above 255";
    }
  }
  UdhInfo again;
  if (ParseUdh(header.empty() ? nullptr : header.data(), static_cast<int>(header.size()), &again) != hr ||
      again.m_nDstPort != info.m_nDstPort || again.m_wRefNum != info.m_wRefNum) {
    return "a second parse of the same header differs";
  }
  return "";
}

// The first two bytes are the septet count (big-endian, signed, so negative
// and too large counts occur), the rest the packed septets. The decoder must
// refuse exactly the counts the input cannot hold, decode at most one
// character per septet, and what it decodes must encode and decode back to
// itself.
inline std::string Gsm7BitDecodeOne(const std::uint8_t* pData, std::size_t cbData) {
  if (cbData < 2) {
    return "";
  }
  const int numSeptets = static_cast<std::int16_t>((pData[0] << 8) | pData[1]);
  ByteArray input(pData + 2, static_cast<int>(cbData - 2));
  const bool bFits = numSeptets >= 0 &&
                     7 * static_cast<std::int64_t>(numSeptets) <= 8 * static_cast<std::int64_t>(input.GetSize());

  std::u16string text;
  RefWString output(text);
  try {
    Gsm7BitDecode(input, numSeptets, output);
  } catch (const IOException& e) {
    if (bFits || e.m_hr != E_INVALIDARG) {
      return "decoder threw " + std::to_string(e.m_hr);
    }
    return text.empty() ? "" : "refused input still produced text";
  }
  if (!bFits) {
    return "a count beyond the input was accepted";
  }
  if (text.size() > static_cast<std::size_t>(numSeptets)) {
    return "more characters than septets";
  }
  // A fixed output of numSeptets units is always large enough.
  std::vector<WCHAR> fixed(static_cast<std::size_t>(numSeptets) + 1);
  RefStaticWString bounded(fixed.data(), numSeptets, 0);
  Gsm7BitDecode(input, numSeptets, bounded);
  if (std::u16string(fixed.data(), static_cast<std::size_t>(bounded.GetSize())) != text) {
    return "a fixed output decoded differently";
  }

  RefWString view(text);
  ByteArray packed;
  int nSeptets = 0;
  Gsm7BitEncode(view, packed, nSeptets);
  std::u16string back;
  RefWString backView(back);
  Gsm7BitDecode(packed, nSeptets, backView);
  return back == text ? "" : "decoded text does not survive encode and decode";
}

}  // namespace codecfuzz
