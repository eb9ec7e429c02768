// Registry access for the daemon's settings: RegUtil owns one open key and
// offers the few operations the daemon needs; GetDword, GetString and
// SetString work on any key; the settings accessors work on
// HKEY_CURRENT_USER\Software\Ostrid.
//
// Nothing is cached: every read opens the key, reads and closes it again, so
// a value another process changes is seen by the next read. Reads never throw
// and never log; a missing key or value, a wrong type or a wrong size all read
// as absent. The accessors share no state and take no lock.
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/win_types.h"

// The daemon's settings key below HKEY_CURRENT_USER.
inline constexpr const WCHAR* kOstridSettingsPath = u"Software\\Ostrid";

class RegUtil {
 public:
  RegUtil();
  // Closes the held key.
  ~RegUtil();
  RegUtil(const RegUtil&) = delete;
  RegUtil& operator=(const RegUtil&) = delete;

  // Each of these returns the platform's error code (0 = success).

  // Opens an existing key below hParentKey into the held handle (a key held
  // before is closed first).
  LONG Open(HKEY hParentKey, const std::u16string& strSubKey);
  // Opens the key below hParentKey, creating it when missing (non-volatile,
  // no class, default security); whether it was created is not reported.
  LONG CreateKey(HKEY hParentKey, const std::u16string& strSubKey);
  // Closes any held key, then creates or opens the backslash-separated
  // components of strPath one below the other, starting at hMainKey (a
  // leading backslash is skipped). Intermediate keys are closed as soon as
  // the next is open; hMainKey is never closed. Stops at the end, at the
  // first failure or when no handle comes back; the last key opened stays
  // held and the result is that of the last call.
  LONG CreateKeyRecursively(HKEY hMainKey, const std::u16string& strPath);
  // One query of the held key: type, data (may be null) and size in bytes.
  LONG QueryValue(const std::u16string& strValueName, DWORD* pdwType, BYTE* pData, DWORD* pcbData);
  // One write to the held key.
  LONG SetValue(const std::u16string& strValueName, DWORD dwType, const BYTE* pData, DWORD cbData);
  // Closes the held key, if any; the handle is empty afterwards.
  LONG Close();

  // The held key, or null.
  HKEY GetHandle() const { return m_hKey; }

  // Reads a REG_DWORD of exactly 4 bytes into *pdwValue; false for anything
  // else (*pdwValue is then not to be relied on).
  static bool GetDword(HKEY hMainKey, const std::u16string& strPath, const std::u16string& strValueName,
                       DWORD* pdwValue);
  // Reads a REG_SZ (only that type) into *pstrValue without its terminator.
  // A value of n bytes holds (n - 2) / 2 characters; fewer than 4 bytes, or
  // no character, reads as absent (false).
  static bool GetString(HKEY hMainKey, const std::u16string& strPath, const std::u16string& strValueName,
                        std::u16string* pstrValue);
  // Writes strNewValue as a REG_SZ with its terminator counted, creating the
  // key when missing (level by level when bCreatePathLevelByLevel). Each
  // failure writes an ERROR line under "RegUtil::SetString" and gives false.
  static bool SetString(HKEY hMainKey, const std::u16string& strPath, const std::u16string& strValueName,
                        const std::u16string& strNewValue, bool bCreatePathLevelByLevel);

 private:
  HKEY m_hKey;
};

// The DWORD setting of that name under HKEY_CURRENT_USER\Software\Ostrid, or
// 0 when it is absent or malformed.
DWORD GetSettingDword(const std::u16string& strValueName);

// The DWORD setting that turns the daemon's SmsEvent lines off
// (daemon/SmsEventLog.h) when it is exactly 0.
inline constexpr const WCHAR* kTraceLogSmsEventsSetting = u"TraceLogSmsEvents";

// False only when the DWORD setting TraceLogSmsEvents holds 0; absent or
// malformed, the lines are on.
bool TraceLogSmsEventsOn();

// The string setting of that name, or "" when it is absent or malformed.
std::u16string GetSettingString(const std::u16string& strValueName);

// Writes the string setting (creating the key when missing). Throws
// HresultException E_FAIL "RegUtil::SetString(strValueName='<name>',
// strNewValue='<value>') failed" when that fails.
void SetSettingString(const std::u16string& strValueName, const std::u16string& strNewValue);
