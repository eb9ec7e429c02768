#include "utils/Gsm7BitCodec.h"

#include <climits>
#include <cstdint>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/gsm7_alphabet.h"
#include "utils/BitStreams.h"

namespace {

constexpr BYTE kEscape = 0x1B;
constexpr BYTE kSpace = 0x20;
constexpr BYTE kNoSecond = 0xFF;
constexpr int kSeptetBits = 7;

// The codec's extension table is the standard one without the form feed
// (code 0x0A), which this codec does not carry.
constexpr BYTE kFormFeedCode = 0x0A;

}  // namespace

Gsm7BitCodecImpl::Gsm7BitCodecImpl() {
  // The default table, with U+0000 in the escape's slot.
  for (int k = 0; k < 128; ++k) {
    const SeptetPair pair{static_cast<BYTE>(k), kNoSecond};
    const WCHAR unit = k == kEscape ? u'\0' : gsm7::kDefaultAlphabet[k];
    m_decodeMap[pair] = unit;
    m_encodeMap[unit] = pair;
  }
  for (const gsm7::ExtensionEntry& entry : gsm7::kExtensionTable) {
    if (entry.code == kFormFeedCode) continue;
    const SeptetPair pair{kEscape, entry.code};
    m_decodeMap[pair] = entry.unit;
    m_encodeMap[entry.unit] = pair;
  }
  // The escape's slot holds U+0000; sent as it is it would swallow the next
  // character at the receiver.
  m_encodeMap[u'\0'] = SeptetPair{kSpace, kNoSecond};
}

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

  int nCount = 0;
  {
    GeneralBitOutputStream bits(output);
    for (int i = 0; i < text.GetSize(); ++i) {
      const WCHAR unit = text.GetAt(i);
      const auto found = m_encodeMap.find(unit);
      if (found == m_encodeMap.end()) {
        TraceLog_PrintfW(TRACE_LEVEL_ERROR, "Gsm7BitCodecImpl::Encode", false, true, u"wc(%c) is not Gsm7BitCompatible",
                         static_cast<int>(unit));
        continue;
      }
      bits.WriteBits(found->second.first, kSeptetBits);
      ++nCount;
      if (found->second.second != kNoSecond) {
        bits.WriteBits(found->second.second, kSeptetBits);
        ++nCount;
      }
    }
    bits.Flush();
  }
  nSeptets = nCount;
}

void Gsm7BitCodecImpl::Decode(const IByteArray& input, int numSeptets, IWString& output) const {
  // Checked before anything is reserved, so a septet count from the radio
  // can neither overflow the bit count nor reserve more than the input holds.
  const std::int64_t nBits = static_cast<std::int64_t>(kSeptetBits) * numSeptets;
  if (numSeptets < 0 || nBits > 8 * static_cast<std::int64_t>(input.GetSize()) || nBits > INT_MAX) {
    throw IOException(u"", E_INVALIDARG);
  }
  output.Reserve(numSeptets);
  GeneralBitInputStream bits(input, static_cast<int>(nBits));

  int i = 0;
  try {
    while (i < numSeptets) {
      const BYTE a = static_cast<BYTE>(bits.ReadBits(kSeptetBits));
      BYTE b = kNoSecond;
      if (a == kEscape) {
        b = static_cast<BYTE>(bits.ReadBits(kSeptetBits));
        ++i;
      }
      const auto found = m_decodeMap.find(SeptetPair{a, b});
      if (found != m_decodeMap.end()) {
        output.Append(found->second);
      } else {
        TraceLog_Printf(TRACE_LEVEL_WARN, "Gsm7BitCodecImpl::Decode", false, true,
                        "SeptetPair(0x%02X,0x%02X) cannot map to UCS2", a, b);
      }
      ++i;
    }
  } catch (const EOFException& e) {
    TraceLine(TRACE_LEVEL_ERROR, "Gsm7BitCodecImpl::Decode") << "caught " << static_cast<std::int32_t>(e.m_hr) << ", "
                                                             << "i"
                                                             << "=" << static_cast<std::int32_t>(i) << ", "
                                                             << "numSeptets"
                                                             << "=" << static_cast<std::int32_t>(numSeptets);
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
    if (!m_encodeMap.contains(pText[i])) {
      return false;
    }
  }
  return true;
}

int Gsm7BitCodecImpl::GetSeptetCount(WCHAR unit) const {
  const auto found = m_encodeMap.find(unit);
  if (found == m_encodeMap.end()) {
    return 0;
  }
  return found->second.second == kNoSecond ? 1 : 2;
}

void Gsm7BitEncode(const IWString& text, IByteArray& output, int& nSeptets) {
  Gsm7BitCodecImpl::GetInstance().Encode(text, output, nSeptets);
}

void Gsm7BitDecode(const IByteArray& input, int numSeptets, IWString& output) {
  Gsm7BitCodecImpl::GetInstance().Decode(input, numSeptets, output);
}
