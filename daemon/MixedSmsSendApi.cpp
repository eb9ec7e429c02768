#include "daemon/MixedSmsSendApi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/Exceptions.h"
#include "daemon/SmsSegmenter.h"

namespace {

constexpr const char* kSendText = "MixedSmsSendApi::SendTextSmsMsg";
constexpr const char* kSendUsingWap = "MixedSmsSendApi::SendBinarySmsMsgUsingWap";
constexpr DWORD kMessageClass = 1;
constexpr DWORD kLastWapPort = 65535;

// The concatenation reference of the next text message; the header carries
// its low 8 bits.
std::atomic<std::uint16_t> g_wTextRefNum{0};

void PutWord(BYTE* pData, DWORD dwOffset, DWORD dwValue) { std::memcpy(pData + dwOffset, &dwValue, sizeof dwValue); }

// Copies at most nCapacity - 1 units and leaves the rest of the field zero.
template <std::size_t N>
void CopyAddress(WCHAR (&field)[N], const std::u16string& strAddress) {
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(strAddress.data(), std::min(strAddress.size(), N - 1), field);
}

}  // namespace

HRESULT MixedSmsSendApi::SendTextSmsMsg(const std::u16string& strAddress, INT nPort, INT nLength, const WCHAR* pText) {
  return SendTextSmsMsg(SmsSendCalls{}, strAddress, nPort, nLength, pText);
}

HRESULT MixedSmsSendApi::SendTextSmsMsg(const SmsSendCalls& calls, const std::u16string& strAddress, INT nPort,
                                        INT nLength, const WCHAR* pText) {
  const SmsSegmentPlan plan = PlanSegments(nPort, false, nLength, pText, false);
  if (plan.m_nSegmentCount > SMS_MAX_SEGMENTS) return kHrTooManySegments;
  if (plan.m_nAlphabet != SMS_ALPHABET_GSM7BIT && plan.m_nAlphabet != SMS_ALPHABET_UCS2) return E_INVALIDARG;

  std::array<BYTE, TEXT_PROVIDER_SPECIFIC_DATA_SIZE> providerData{};
  PutWord(providerData.data(), TPSD_MESSAGE_CLASS_OFFSET, kMessageClass);
  const std::uint16_t wRefNum = g_wTextRefNum.fetch_add(1);
  int nSeqOffset = -1;
  int cbHeader = 0;
  BYTE* const pHeader = providerData.data() + TPSD_HEADER_OFFSET;
  BuildUserDataHeader(pHeader, TPSD_HEADER_CAPACITY, nPort, 0, wRefNum, 8, plan.m_nSegmentCount, &nSeqOffset,
                      &cbHeader);
  PutWord(providerData.data(), TPSD_HEADER_LENGTH_OFFSET, static_cast<DWORD>(cbHeader));

  SMS_ADDRESS destination{};
  destination.smsatAddressType = !strAddress.empty() && strAddress[0] == u'0' ? SMSAT_NATIONAL : SMSAT_INTERNATIONAL;
  CopyAddress(destination.ptsAddress, strAddress);

  SMS_HANDLE smsHandle = nullptr;
  HRESULT hr = calls.pfnSmsOpen(kSmsTextProvider, SMS_MODE_SEND, &smsHandle, nullptr);
  if (hr < 0) {
    TraceLine(TRACE_LEVEL_ERROR, kSendText)
        << "SmsOpen() failed, hr=" << TraceHex(static_cast<DWORD>(hr)) << ", smsHandle=" << TraceHex(smsHandle);
    return hr;
  }

  const SMS_DATA_ENCODING encoding = plan.m_nAlphabet == SMS_ALPHABET_GSM7BIT ? SMSDE_GSM : SMSDE_UCS2;
  SmsSegmenter segmenter(pText, nLength, plan);
  for (INT nSeg = 1; nSeg <= plan.m_nSegmentCount; ++nSeg) {
    if (nSeqOffset != -1) pHeader[nSeqOffset] = static_cast<BYTE>(nSeg);
    std::u16string strSegment;
    try {
      segmenter.GetSegment(strSegment);
    } catch (const std::bad_alloc&) {
      TraceLine(TRACE_LEVEL_ERROR, kSendText) << "seger.GetSegment() failed";
      hr = E_FAIL;
      break;
    }
    SMS_MESSAGE_ID messageId = 0;
    hr = calls.pfnSmsSendMessage(smsHandle, nullptr, &destination, nullptr,
                                 reinterpret_cast<const BYTE*>(strSegment.data()),
                                 static_cast<DWORD>(strSegment.size() * sizeof(WCHAR)), providerData.data(),
                                 TEXT_PROVIDER_SPECIFIC_DATA_SIZE, encoding, 0, &messageId);
    if (hr < 0) {
      TraceLine(TRACE_LEVEL_ERROR, kSendText) << "SmsSendMessage() failed, hr=" << TraceHex(static_cast<DWORD>(hr));
      break;
    }
  }
  calls.pfnSmsClose(smsHandle);
  return hr;
}

HRESULT MixedSmsSendApi::SendBinarySmsMsg(const std::u16string& strAddress, INT nPort, INT nLength, const BYTE* pData) {
  return SendBinarySmsMsg(SmsSendCalls{}, strAddress, nPort, nLength, pData);
}

HRESULT MixedSmsSendApi::SendBinarySmsMsg(const SmsSendCalls& calls, const std::u16string& strAddress, INT nPort,
                                          INT nLength, const BYTE* pData) {
  if (nPort != -1) return SendBinarySmsMsgUsingWap(calls, strAddress, nPort, nLength, pData);
  RilMsgSender sender(calls.ril);
  return sender.SendMsg(strAddress, -1, true, nLength, pData, nullptr);
}

HRESULT MixedSmsSendApi::FindFreeWapPort(const SmsSendCalls& calls, DWORD* pdwLocalPort) {
  HRESULT hr = E_FAIL;
  for (DWORD dwPort = 0; dwPort <= kLastWapPort; ++dwPort) {
    WAP_HANDLE hWap = nullptr;
    HANDLE hEvent = nullptr;
    hr = calls.pfnWapOpen(WAP_LAYER_WDP, dwPort, &hWap, &hEvent);
    if (hr >= 0) {
      calls.pfnWapClose(hWap);
      *pdwLocalPort = dwPort;
      return S_OK;
    }
  }
  return hr;
}

HRESULT MixedSmsSendApi::SendBinarySmsMsgUsingWap(const SmsSendCalls& calls, const std::u16string& strAddress,
                                                  INT nPort, INT nLength, const BYTE* pData) {
  DWORD dwLocalPort = 0;
  HRESULT hr = FindFreeWapPort(calls, &dwLocalPort);
  if (hr < 0) {
    TraceLine(TRACE_LEVEL_ERROR, kSendUsingWap) << "FindFreeWapPort() failed, hr=" << TraceHex(static_cast<DWORD>(hr));
    return hr;
  }
  WAP_HANDLE hWap = nullptr;
  HANDLE hEvent = nullptr;
  hr = calls.pfnWapOpen(WAP_LAYER_WDP, dwLocalPort, &hWap, &hEvent);
  if (hr < 0) {
    TraceLine(TRACE_LEVEL_ERROR, kSendUsingWap) << "WapOpen() failed, hr=" << TraceHex(static_cast<DWORD>(hr));
    return hr;
  }

  WDP_UNITDATA unitData;
  std::memset(&unitData, 0, sizeof unitData);
  unitData.dwPrimitiveId = WAP_PRIMITIVE_ID_T_DUNITDATA;
  unitData.dwPrimitiveType = WAP_PRIMITIVE_TYPE_REQUEST;
  unitData.dwValidFields = WDP_FIELD_ALL;
  unitData.dwSourceAddressType = WAP_ADDRESS_TYPE_GSM_SMS;
  unitData.dwSourcePort = dwLocalPort;
  unitData.dwDestinationAddressType = WAP_ADDRESS_TYPE_GSM_SMS;
  CopyAddress(unitData.wszDestinationAddress, strAddress);
  unitData.dwDestinationPort = static_cast<DWORD>(nPort);
  unitData.pbUserData = pData;
  unitData.dwUserDataSize = static_cast<DWORD>(nLength);
  const HRESULT hrSend = calls.pfnWapSend(hWap, &unitData);

  const HRESULT hrClose = calls.pfnWapClose(hWap);
  if (hrClose < 0) {
    TraceLine(TRACE_LEVEL_ERROR, kSendUsingWap) << "WapClose() failed, hr=" << TraceHex(static_cast<DWORD>(hrClose));
  }
  return hrSend;
}
