#include "daemon/UserDataHeader.h"

#include <cstdint>

#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"
#include "utils/NoThrowByteOrderReversedDataInputStream.h"

namespace {

constexpr BYTE kIeiConcat8 = 0x00;
constexpr BYTE kIeiConcat16 = 0x08;
constexpr BYTE kIeiPort16 = 0x05;

void SetConcatenation(UdhInfo* pInfo, std::uint16_t wRef, std::uint8_t cBits, std::uint8_t cMax, std::uint8_t cSeq) {
  pInfo->m_wRefNum = wRef;
  pInfo->m_cRefNumBits = cBits;
  pInfo->m_cMaxNum = cMax;
  pInfo->m_cSeqNum = cSeq;
}

}  // namespace

HRESULT ParseUdh(const BYTE* pbHeader, int cbHeader, UdhInfo* pInfo) {
  if (pInfo == nullptr) {
    return E_INVALIDARG;
  }
  *pInfo = UdhInfo();
  if (pbHeader == nullptr || cbHeader < 1) {
    return E_INVALIDARG;
  }

  // A read-only view: the cast only fits the array's constructor.
  const RefStaticByteArray header(const_cast<BYTE*>(pbHeader), cbHeader, cbHeader);
  GeneralByteArrayInputStream bytes(header);
  NoThrowByteOrderReversedDataInputStream in(bytes);

  while (bytes.Available() > 0) {
    std::uint8_t cId = 0;
    std::uint8_t cLength = 0;
    in.Read(cId);
    // Each element must hold its length byte and all its data; checking
    // this first means the reads below never come up short.
    if (bytes.Available() < 1) {
      return E_FAIL;
    }
    in.Read(cLength);
    if (cLength > bytes.Available()) {
      return E_FAIL;
    }

    switch (cId) {
      case kIeiConcat8: {
        std::uint8_t cRef = 0;
        std::uint8_t cMax = 0;
        std::uint8_t cSeq = 0;
        if (cLength != 3 || !in.Read(cRef) || !in.Read(cMax) || !in.Read(cSeq)) {
          return E_FAIL;
        }
        SetConcatenation(pInfo, cRef, 8, cMax, cSeq);
        break;
      }
      case kIeiConcat16: {
        std::uint16_t wRef = 0;
        std::uint8_t cMax = 0;
        std::uint8_t cSeq = 0;
        if (cLength != 4 || !in.Read(wRef) || !in.Read(cMax) || !in.Read(cSeq)) {
          return E_FAIL;
        }
        SetConcatenation(pInfo, wRef, 16, cMax, cSeq);
        break;
      }
      case kIeiPort16: {
        std::uint16_t wDst = 0;
        std::uint16_t wSrc = 0;
        if (cLength != 4 || !in.Read(wDst) || !in.Read(wSrc)) {
          return E_FAIL;
        }
        pInfo->m_nDstPort = wDst;
        pInfo->m_nSrcPort = wSrc;
        break;
      }
      default:
        // 0x04 (8-bit ports) and every other element: not used here.
        if (in.Skip(cLength) != cLength) {
          return E_FAIL;
        }
        break;
    }
  }
  return S_OK;
}
