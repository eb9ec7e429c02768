// Registry access for the daemon's settings (see RegUtil.h).
#include "daemon/RegUtil.h"

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "core/TraceLog.h"
#include "platform/coding.h"

RegUtil::RegUtil() : m_hKey(nullptr) {}

RegUtil::~RegUtil() { Close(); }

LONG RegUtil::Open(HKEY hParentKey, const std::u16string& strSubKey) {
  Close();
  return RegOpenKeyExW(hParentKey, strSubKey.c_str(), 0, 0, &m_hKey);
}

LONG RegUtil::CreateKey(HKEY hParentKey, const std::u16string& strSubKey) {
  Close();
  DWORD dwDisposition = 0;
  return RegCreateKeyExW(hParentKey, strSubKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 0, nullptr, &m_hKey,
                         &dwDisposition);
}

LONG RegUtil::CreateKeyRecursively(HKEY hMainKey, const std::u16string& strPath) {
  Close();
  LONG lResult = ERROR_SUCCESS;
  HKEY hParent = hMainKey;
  std::size_t nStart = (!strPath.empty() && strPath[0] == u'\\') ? 1 : 0;
  while (nStart < strPath.size()) {
    std::size_t nEnd = strPath.find(u'\\', nStart);
    if (nEnd == std::u16string::npos) nEnd = strPath.size();
    std::u16string strComponent = strPath.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;

    HKEY hChild = nullptr;
    DWORD dwDisposition = 0;
    lResult = RegCreateKeyExW(hParent, strComponent.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 0, nullptr, &hChild,
                              &dwDisposition);
    if (lResult == ERROR_SUCCESS && hChild != nullptr) {
      if (hParent != hMainKey) RegCloseKey(hParent);
      hParent = hChild;
    } else {
      break;
    }
  }
  if (hParent != hMainKey) m_hKey = hParent;
  return lResult;
}

LONG RegUtil::QueryValue(const std::u16string& strValueName, DWORD* pdwType, BYTE* pData, DWORD* pcbData) {
  return RegQueryValueExW(m_hKey, strValueName.c_str(), nullptr, pdwType, pData, pcbData);
}

LONG RegUtil::SetValue(const std::u16string& strValueName, DWORD dwType, const BYTE* pData, DWORD cbData) {
  return RegSetValueExW(m_hKey, strValueName.c_str(), 0, dwType, pData, cbData);
}

LONG RegUtil::Close() {
  if (m_hKey == nullptr) return ERROR_SUCCESS;
  LONG lResult = RegCloseKey(m_hKey);
  m_hKey = nullptr;
  return lResult;
}

bool RegUtil::GetDword(HKEY hMainKey, const std::u16string& strPath, const std::u16string& strValueName,
                       DWORD* pdwValue) {
  if (pdwValue == nullptr) return false;
  RegUtil regObj;
  if (regObj.Open(hMainKey, strPath) != ERROR_SUCCESS) return false;
  DWORD dwType = REG_NONE;
  DWORD cbData = 0;
  if (regObj.QueryValue(strValueName, &dwType, nullptr, &cbData) != ERROR_SUCCESS) return false;
  if (dwType != REG_DWORD || cbData != sizeof(DWORD)) return false;
  // The value may have changed in between (another process): check again.
  BYTE data[sizeof(DWORD)] = {};
  if (regObj.QueryValue(strValueName, &dwType, data, &cbData) != ERROR_SUCCESS) return false;
  if (dwType != REG_DWORD || cbData != sizeof(DWORD)) return false;
  *pdwValue = coding::DecodeFixed32LE(data);
  return true;
}

bool RegUtil::GetString(HKEY hMainKey, const std::u16string& strPath, const std::u16string& strValueName,
                        std::u16string* pstrValue) {
  if (pstrValue == nullptr) return false;
  RegUtil regObj;
  if (regObj.Open(hMainKey, strPath) != ERROR_SUCCESS) return false;
  DWORD dwType = REG_NONE;
  DWORD cbStored = 0;
  if (regObj.QueryValue(strValueName, &dwType, nullptr, &cbStored) != ERROR_SUCCESS) return false;
  if (dwType != REG_SZ) return false;
  // The stored size counts the terminator; below 4 bytes no character is left.
  if (cbStored < 4) return false;
  const DWORD nChars = (cbStored - 2) / 2;

  // Read the characters only, without room for the terminator: the platform
  // then reports ERROR_MORE_DATA, which is fine. The buffer size is that of
  // the string, so an odd stored size cannot overrun it.
  std::u16string strText(nChars, u' ');
  DWORD cbRead = nChars * 2;
  LONG lResult = regObj.QueryValue(strValueName, &dwType, reinterpret_cast<BYTE*>(strText.data()), &cbRead);
  if (lResult != ERROR_SUCCESS && lResult != ERROR_MORE_DATA) return false;
  if (dwType != REG_SZ) return false;
  if (lResult == ERROR_SUCCESS && cbRead < nChars * 2) {
    // The value shrank since the size query: keep what was read, without a
    // terminator it may hold.
    strText.resize(cbRead / 2);
    if (!strText.empty() && strText.back() == u'\0') strText.pop_back();
  }
  *pstrValue = std::move(strText);
  return true;
}

bool RegUtil::SetString(HKEY hMainKey, const std::u16string& strPath, const std::u16string& strValueName,
                        const std::u16string& strNewValue, bool bCreatePathLevelByLevel) {
  RegUtil regObj;
  if (bCreatePathLevelByLevel) {
    LONG lResult = regObj.CreateKeyRecursively(hMainKey, strPath);
    if (lResult != ERROR_SUCCESS) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, "RegUtil::SetString", false, true,
                      "regObj.CreateKeyRecursively(hMainKey=%p, strPath='%S') failed, error=%d", hMainKey,
                      strPath.c_str(), static_cast<int>(lResult));
      regObj.Close();
      return false;
    }
  } else {
    LONG lResult = regObj.CreateKey(hMainKey, strPath);
    if (lResult != ERROR_SUCCESS) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, "RegUtil::SetString", false, true,
                      "regObj.CreateKey(hMainKey=%p, strPath='%S') failed, error=%d", hMainKey, strPath.c_str(),
                      static_cast<int>(lResult));
      regObj.Close();
      return false;
    }
  }

  // The size in bytes counts the terminator. A text whose size does not fit
  // 32 bits is refused as the platform refuses oversized values.
  LONG lResult = static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (strNewValue.size() < 0x7FFFFFFFu / sizeof(WCHAR)) {
    const DWORD cbData = static_cast<DWORD>((strNewValue.size() + 1) * sizeof(WCHAR));
    lResult = regObj.SetValue(strValueName, REG_SZ, reinterpret_cast<const BYTE*>(strNewValue.c_str()), cbData);
  }
  if (lResult != ERROR_SUCCESS) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "RegUtil::SetString", false, true,
                    "regObj.SetValue(strPath='%S', strValueName='%S') failed, error=%d", strPath.c_str(),
                    strValueName.c_str(), static_cast<int>(lResult));
    regObj.Close();
    return false;
  }
  regObj.Close();
  return true;
}

bool TraceLogSmsEventsOn() {
  DWORD dwValue = 1;
  if (!RegUtil::GetDword(HKEY_CURRENT_USER, kOstridSettingsPath, kTraceLogSmsEventsSetting, &dwValue)) return true;
  return dwValue != 0;
}

DWORD GetSettingDword(const std::u16string& strValueName) {
  DWORD dwValue = 0;
  if (!RegUtil::GetDword(HKEY_CURRENT_USER, kOstridSettingsPath, strValueName, &dwValue)) return 0;
  return dwValue;
}

std::u16string GetSettingString(const std::u16string& strValueName) {
  std::u16string strValue;
  if (!RegUtil::GetString(HKEY_CURRENT_USER, kOstridSettingsPath, strValueName, &strValue)) return std::u16string();
  return strValue;
}

void SetSettingString(const std::u16string& strValueName, const std::u16string& strNewValue) {
  if (!RegUtil::SetString(HKEY_CURRENT_USER, kOstridSettingsPath, strValueName, strNewValue, false)) {
    throw HresultException(FormatString(u"RegUtil::SetString(strValueName='%s', strNewValue='%s') failed",
                                        strValueName.c_str(), strNewValue.c_str()),
                           E_FAIL);
  }
}
