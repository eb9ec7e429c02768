#include "daemon/SmsSegmenter.h"

#include <algorithm>

#include "platform/udh.h"
#include "utils/ByteArray.h"
#include "utils/DataOutputStream.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/MemoryStreams.h"

namespace {

// Septets a unit of a GSM text takes. A unit outside the alphabet (the
// encoder drops it) still counts 1, so every unit makes progress.
int SeptetsOf(const Gsm7BitCodecImpl& codec, WCHAR unit) { return std::max(1, codec.GetSeptetCount(unit)); }

// How many of the units from `pText` fit into `nBudget` septets.
std::int32_t FitGsmUnits(const WCHAR* pText, std::int32_t nLength, std::int64_t nBudget) {
  const Gsm7BitCodecImpl& codec = Gsm7BitCodecImpl::GetInstance();
  std::int64_t nUsed = 0;
  std::int32_t nUnits = 0;
  while (nUnits < nLength) {
    const int nSeptets = SeptetsOf(codec, pText[nUnits]);
    if (nUsed + nSeptets > nBudget) {
      break;
    }
    nUsed += nSeptets;
    ++nUnits;
  }
  return nUnits;
}

std::int64_t CountSeptets(const WCHAR* pText, std::int32_t nLength) {
  const Gsm7BitCodecImpl& codec = Gsm7BitCodecImpl::GetInstance();
  std::int64_t nSeptets = 0;
  for (std::int32_t i = 0; i < nLength; ++i) {
    nSeptets += SeptetsOf(codec, pText[i]);
  }
  return nSeptets;
}

// Segments of a GSM text cut as the segmenter cuts it: each as many whole
// characters as fit into the budget.
std::int32_t CountGsmSegments(const WCHAR* pText, std::int32_t nLength, std::int32_t nBudget) {
  std::int32_t nSegments = 0;
  for (std::int32_t nPos = 0; nPos < nLength; ++nSegments) {
    // Every plan's budget holds any character; the floor of 1 only keeps
    // the loop finite.
    nPos += std::max<std::int32_t>(1, FitGsmUnits(pText + nPos, nLength - nPos, nBudget));
  }
  return nSegments;
}

// Units one segment holds at most without a header.
std::int32_t SingleSegmentCapacity(std::int32_t nAlphabet, bool bPort) {
  switch (nAlphabet) {
    case SMS_ALPHABET_GSM7BIT: return bPort ? 152 : 160;
    case SMS_ALPHABET_8BIT: return bPort ? 133 : 140;
    default: return bPort ? 66 : 70;
  }
}

std::int32_t UnitsPerSegment(std::int32_t nAlphabet, std::int32_t nHeaderLength) {
  switch (nAlphabet) {
    case SMS_ALPHABET_GSM7BIT: return 160 - static_cast<std::int32_t>(gsm7::HeaderSeptets(nHeaderLength));
    case SMS_ALPHABET_8BIT: return 140 - nHeaderLength;
    default: return 70 - (nHeaderLength + 1) / 2;
  }
}

}  // namespace

SmsSegmentPlan PlanSegments(std::int32_t nPort, bool bBinary, std::int32_t nLength, const WCHAR* pText, bool bWideRef) {
  SmsSegmentPlan plan;
  if (nLength < 0) {
    return plan;
  }
  if (bBinary) {
    plan.m_nAlphabet = SMS_ALPHABET_8BIT;
  } else if (Gsm7BitCodecImpl::GetInstance().IsGsm7BitCompatible(pText, nLength)) {
    plan.m_nAlphabet = SMS_ALPHABET_GSM7BIT;
  } else {
    plan.m_nAlphabet = SMS_ALPHABET_UCS2;
  }

  const bool bPort = nPort != -1;
  const bool bGsm = plan.m_nAlphabet == SMS_ALPHABET_GSM7BIT;
  const std::int64_t nSize = bGsm ? CountSeptets(pText, nLength) : nLength;
  if (nSize > SingleSegmentCapacity(plan.m_nAlphabet, bPort)) {
    plan.m_nHeaderLength = (bPort ? 13 : 7) - (bWideRef ? 0 : 1);
  } else {
    plan.m_nHeaderLength = bPort ? 7 : 0;
  }
  plan.m_nUnitsPerSegment = UnitsPerSegment(plan.m_nAlphabet, plan.m_nHeaderLength);

  if (nLength == 0) {
    plan.m_nSegmentCount = 1;
  } else if (bGsm) {
    plan.m_nSegmentCount = CountGsmSegments(pText, nLength, plan.m_nUnitsPerSegment);
  } else {
    plan.m_nSegmentCount = static_cast<std::int32_t>((nSize + plan.m_nUnitsPerSegment - 1) / plan.m_nUnitsPerSegment);
  }
  return plan;
}

void BuildUserDataHeader(BYTE* pBuffer, int cbCapacity, std::int32_t nDstPort, std::uint16_t wSrcPort,
                         std::uint16_t wRefNum, std::uint8_t cRefNumBits, std::int32_t nSegmentCount, int* pnSeqOffset,
                         int* pcbHeaderLength) {
  udh::Header elements;
  if (nDstPort != -1) elements.ports = udh::Ports{static_cast<std::uint16_t>(nDstPort), wSrcPort};
  if (nSegmentCount > 1) {
    elements.concatenation = udh::Concatenation{wRefNum, static_cast<std::uint8_t>(cRefNumBits == 16 ? 16 : 8),
                                                static_cast<std::uint8_t>(nSegmentCount), 0};
  }
  const udh::Bytes bytes = udh::Build(elements);

  // Written through a stream over the caller's buffer, so that a header
  // larger than it fails as any write past a fixed array does.
  RefStaticByteArray header(pBuffer, cbCapacity, 0);
  GeneralByteArrayOutputStream stream(header);
  ByteOrderReversedDataOutputStream out(stream);
  for (const std::uint8_t octet : bytes) out << octet;
  // The sequence number is the concatenation element's last octet.
  *pnSeqOffset = elements.concatenation ? header.GetSize() - 1 : -1;
  *pcbHeaderLength = header.GetSize();
}

SmsSegmenter::SmsSegmenter(const WCHAR* pText, std::int32_t nLength, const SmsSegmentPlan& plan)
    : m_pText(pText),
      m_nLength(std::max<std::int32_t>(nLength, 0)),
      m_nUnitsPerSegment(plan.m_nUnitsPerSegment),
      m_bCountSeptets(plan.m_nAlphabet == SMS_ALPHABET_GSM7BIT) {}

void SmsSegmenter::GetSegment(std::u16string& strSegment, std::int32_t nCount) {
  const std::int32_t nBudget = nCount < 0 ? m_nUnitsPerSegment : nCount;
  strSegment.clear();
  const std::int32_t nRemaining = m_nLength - m_nPosition;
  const std::int32_t nTake = m_bCountSeptets ? FitGsmUnits(m_pText + m_nPosition, nRemaining, nBudget)
                                             : std::min(nBudget, nRemaining);
  if (nTake <= 0) {
    return;
  }
  strSegment.assign(m_pText + m_nPosition, static_cast<std::size_t>(nTake));
  if (m_bCountSeptets) {
    for (char16_t& unit : strSegment) unit = gsm7::SentUnit(unit, kGsm7BitCodecRepertoire);
  }
  m_nPosition += nTake;
}
