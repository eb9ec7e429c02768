#include "utils/Gsm7BitCodec.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/Exceptions.h"
#include "core/TraceLog.h"

namespace {

constexpr int kSeptetBits = 7;
// What running out of input is reported as.
constexpr HRESULT kEndOfInput = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

void LogEndOfInput(int i, int numSeptets) {
  TraceLine(TRACE_LEVEL_ERROR, "Gsm7BitCodecImpl::Decode")
      << "caught " << static_cast<std::int32_t>(kEndOfInput) << ", "
      << "i"
      << "=" << static_cast<std::int32_t>(i) << ", "
      << "numSeptets"
      << "=" << static_cast<std::int32_t>(numSeptets);
}

}  // namespace

const Gsm7BitCodecImpl& Gsm7BitCodecImpl::GetInstance() {
  // A function-local static is initialised exactly once even when several
  // threads arrive at once; the codec is deliberately never destroyed, so
  // code running during process exit can still use it.
  static const Gsm7BitCodecImpl* const s_pInstance = new Gsm7BitCodecImpl();
  return *s_pInstance;
}

void Gsm7BitCodecImpl::Encode(const IWString& text, IByteArray& output, int& nSeptets) const {
  const std::int64_t nUnits = text.GetSize();
  output.Reserve(static_cast<int>((kSeptetBits * nUnits + 7) / 8));

  std::vector<std::uint8_t> septets;
  septets.reserve(static_cast<std::size_t>(nUnits));
  for (int i = 0; i < text.GetSize(); ++i) {
    const WCHAR unit = text.GetAt(i);
    std::uint8_t pair[2];
    const std::size_t nCount = gsm7::EncodeUnit(unit, pair, kGsm7BitCodecRepertoire);
    if (nCount == 0) {
      TraceLog_PrintfW(TRACE_LEVEL_ERROR, "Gsm7BitCodecImpl::Encode", false, true, u"wc(%c) is not Gsm7BitCompatible",
                       static_cast<int>(unit));
      continue;
    }
    septets.insert(septets.end(), pair, pair + nCount);
  }
  const std::vector<std::uint8_t> packed = gsm7::PackSeptets(septets);
  if (!packed.empty()) output.Append(packed.data(), static_cast<int>(packed.size()));
  nSeptets = static_cast<int>(septets.size());
}

void Gsm7BitCodecImpl::Decode(const IByteArray& input, int numSeptets, IWString& output) const {
  // Checked before anything is reserved, so a septet count from the radio
  // can neither overflow the bit count nor reserve more than the input holds.
  const std::int64_t nBits = static_cast<std::int64_t>(kSeptetBits) * numSeptets;
  if (numSeptets < 0 || nBits > 8 * static_cast<std::int64_t>(input.GetSize()) || nBits > INT_MAX) {
    throw IOException(u"", E_INVALIDARG);
  }
  output.Reserve(numSeptets);
  const std::span<const std::uint8_t> packed(input.GetBuffer(), static_cast<std::size_t>(input.GetSize()));

  std::size_t nBit = 0;
  auto next = [&]() {
    const std::optional<std::uint8_t> septet = gsm7::SeptetAtBit(packed, nBit);
    nBit += kSeptetBits;
    return septet;
  };
  int i = 0;
  while (i < numSeptets) {
    const std::optional<std::uint8_t> a = next();
    if (!a) return LogEndOfInput(i, numSeptets);
    if (*a != gsm7::kEscape) {
      output.Append(gsm7::kDefaultAlphabet[*a]);
      ++i;
      continue;
    }
    const std::optional<std::uint8_t> b = next();
    if (!b) return LogEndOfInput(i, numSeptets);
    ++i;  // the escape and its follower count as two septets
    const std::optional<char16_t> unit = gsm7::ExtensionUnit(*b, kGsm7BitCodecRepertoire);
    if (unit) {
      output.Append(*unit);
    } else {
      TraceLog_Printf(TRACE_LEVEL_WARN, "Gsm7BitCodecImpl::Decode", false, true,
                      "SeptetPair(0x%02X,0x%02X) cannot map to UCS2", *a, *b);
    }
    ++i;
  }
}

bool Gsm7BitCodecImpl::IsGsm7BitCompatible(const WCHAR* pText, int nLength) const {
  if (nLength < 0) {
    nLength = 0;
    while (pText != nullptr && pText[nLength] != 0) {
      ++nLength;
    }
  }
  for (int i = 0; i < nLength; ++i) {
    if (gsm7::SeptetCount(pText[i], kGsm7BitCodecRepertoire) == 0) {
      return false;
    }
  }
  return true;
}

int Gsm7BitCodecImpl::GetSeptetCount(WCHAR unit) const {
  return static_cast<int>(gsm7::SeptetCount(unit, kGsm7BitCodecRepertoire));
}

void Gsm7BitEncode(const IWString& text, IByteArray& output, int& nSeptets) {
  Gsm7BitCodecImpl::GetInstance().Encode(text, output, nSeptets);
}

void Gsm7BitDecode(const IByteArray& input, int numSeptets, IWString& output) {
  Gsm7BitCodecImpl::GetInstance().Decode(input, numSeptets, output);
}
