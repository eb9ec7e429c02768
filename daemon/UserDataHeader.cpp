#include "daemon/UserDataHeader.h"

#include <cstddef>

#include "platform/udh.h"

HRESULT ParseUdh(const BYTE* pbHeader, int cbHeader, UdhInfo* pInfo) {
  if (pInfo == nullptr) {
    return E_INVALIDARG;
  }
  *pInfo = UdhInfo();
  if (pbHeader == nullptr || cbHeader < 1) {
    return E_INVALIDARG;
  }

  udh::Header header;
  const bool bMalformed = udh::Parse(udh::ByteView(pbHeader, static_cast<std::size_t>(cbHeader)), &header).has_value();
  if (header.ports) {
    pInfo->m_nDstPort = header.ports->destination;
    pInfo->m_nSrcPort = header.ports->source;
  }
  if (header.concatenation) {
    pInfo->m_wRefNum = header.concatenation->reference;
    pInfo->m_cRefNumBits = header.concatenation->referenceBits;
    pInfo->m_cMaxNum = header.concatenation->count;
    pInfo->m_cSeqNum = header.concatenation->sequence;
  }
  return bMalformed ? E_FAIL : S_OK;
}
