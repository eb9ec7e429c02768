#include "daemon/WmaUrl.h"

#include <algorithm>
#include <cstdint>

#include "core/Exceptions.h"

namespace {

constexpr std::u16string_view kSchemeEnd = u"://";
constexpr std::uint32_t kMaxSmsPort = 0xFFFF;
// The port text that GetPortNumber reads as -1: no application port.
constexpr std::uint64_t kNoPortValue = 0xFFFFFFFFu;

[[noreturn]] void Refuse(const char16_t* pszMessage) { throw IllegalArgumentException(pszMessage, E_INVALIDARG); }

}  // namespace

WmaUrl::WmaUrl(const std::u16string& strUrl) : m_strWhole(strUrl) {
  const std::size_t nSchemeEnd = strUrl.find(kSchemeEnd);
  if (nSchemeEnd == std::u16string::npos) Refuse(u"no '://' exist");
  m_strScheme = strUrl.substr(0, nSchemeEnd);

  const std::size_t nHostStart = nSchemeEnd + kSchemeEnd.size();
  const std::size_t nColon = strUrl.find(u':', nHostStart);
  const std::size_t nSemi = strUrl.find(u';', nHostStart);
  const std::size_t nHostEnd = std::min({nColon, nSemi, strUrl.size()});
  m_strHost = strUrl.substr(nHostStart, nHostEnd - nHostStart);

  if (nColon != std::u16string::npos) {
    const std::size_t nPortEnd = nSemi == std::u16string::npos || nSemi < nColon ? strUrl.size() : nSemi;
    m_strPort = strUrl.substr(nColon + 1, nPortEnd - nColon - 1);
    if (m_strPort.empty()) Refuse(u"':' exists but no port");
  }

  if (nSemi != std::u16string::npos) {
    std::size_t nPiece = nSemi + 1;
    while (nPiece <= strUrl.size()) {
      std::size_t nPieceEnd = strUrl.find(u';', nPiece);
      if (nPieceEnd == std::u16string::npos) nPieceEnd = strUrl.size();
      if (nPieceEnd > nPiece) {
        const std::u16string strPiece = strUrl.substr(nPiece, nPieceEnd - nPiece);
        const std::size_t nEquals = strPiece.find(u'=');
        if (nEquals == std::u16string::npos || nEquals == 0 || nEquals + 1 == strPiece.size()) {
          Refuse(u"bad parameter list");
        }
        m_parameters.emplace_back(strPiece.substr(0, nEquals), strPiece.substr(nEquals + 1));
      }
      nPiece = nPieceEnd + 1;
    }
  }
}

INT WmaUrl::GetPortNumber() const {
  std::uint32_t dwValue = 0;
  for (char16_t ch : m_strPort) {
    if (ch < u'0' || ch > u'9') break;
    dwValue = dwValue * 10u + static_cast<std::uint32_t>(ch - u'0');
  }
  return static_cast<INT>(dwValue);
}

INT WmaUrl::GetSmsPort() const {
  const bool bSms = m_strScheme.size() == 3 && (m_strScheme[0] | 0x20) == u's' && (m_strScheme[1] | 0x20) == u'm' &&
                    (m_strScheme[2] | 0x20) == u's';
  if (!bSms) Refuse(u"scheme is not 'sms'");
  // Digits only, counted exactly: stops once the value can name nothing.
  std::uint64_t nValue = 0;
  for (char16_t ch : m_strPort) {
    if (ch < u'0' || ch > u'9' || nValue > kNoPortValue) Refuse(u"port is not a number from 0 to 65535");
    nValue = nValue * 10u + static_cast<std::uint64_t>(ch - u'0');
  }
  if (nValue > kMaxSmsPort && nValue != kNoPortValue) Refuse(u"port is not a number from 0 to 65535");
  return GetPortNumber();
}
