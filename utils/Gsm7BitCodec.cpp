#include "utils/Gsm7BitCodec.h"

#include <climits>
#include <cstdint>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "utils/BitStreams.h"

namespace {

constexpr BYTE kEscape = 0x1B;
constexpr BYTE kSpace = 0x20;
constexpr BYTE kNoSecond = 0xFF;
constexpr int kSeptetBits = 7;

// The default alphabet, indexed by septet.
constexpr WCHAR kDefaultTable[128] = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',  // 0x00
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',  // 0x08
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',  // 0x10
    u'\u03A3', u'\u0398', u'\u039E', u'\0',     u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',  // 0x18
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',      // 0x20
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',       // 0x28
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',       // 0x30
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',       // 0x38
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',       // 0x40
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',       // 0x48
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',       // 0x50
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',  // 0x58
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',       // 0x60
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',       // 0x68
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',       // 0x70
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',  // 0x78
};

// The extension table: the unit and its code after the escape.
struct ExtensionEntry {
  WCHAR unit;
  BYTE code;
};
constexpr ExtensionEntry kExtensionTable[] = {
    {u'^', 0x14}, {u'{', 0x28}, {u'}', 0x29}, {u'\\', 0x2F},     {u'[', 0x3C},
    {u'~', 0x3D}, {u']', 0x3E}, {u'|', 0x40}, {u'\u20AC', 0x65},
};

}  // namespace

Gsm7BitCodecImpl::Gsm7BitCodecImpl() {
  for (int k = 0; k < 128; ++k) {
    const SeptetPair pair{static_cast<BYTE>(k), kNoSecond};
    m_decodeMap[pair] = kDefaultTable[k];
    m_encodeMap[kDefaultTable[k]] = pair;
  }
  for (const ExtensionEntry& entry : kExtensionTable) {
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
