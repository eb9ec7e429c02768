// The push registry and the VM launch.
#include "daemon/PushRegistry.h"

#include <vector>

#include "core/FormatString.h"
#include "daemon/RegUtil.h"
#include "utils/LaunchProcess.h"

namespace {

constexpr WCHAR kFieldSeparator = u'\t';
constexpr std::size_t kFieldCount = 4;
constexpr const WCHAR* kVmExeName = u"\\Ostrid_VM.exe";

// The pieces between TABs, empty ones dropped.
std::vector<std::u16string> SplitFields(const std::u16string& strValue) {
  std::vector<std::u16string> fields;
  std::size_t nStart = 0;
  while (nStart <= strValue.size()) {
    std::size_t nEnd = strValue.find(kFieldSeparator, nStart);
    if (nEnd == std::u16string::npos) nEnd = strValue.size();
    if (nEnd > nStart) fields.push_back(strValue.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return fields;
}

}  // namespace

std::u16string PushRegistryPath(const std::u16string& strProtocol) {
  return FormatString(u"%s\\PushRegistry\\%s", kOstridSettingsPath, strProtocol.c_str());
}

HRESULT GetPushRegistryEntry(const std::u16string& strProtocol, const std::u16string& strPort,
                             std::u16string& strFilter, std::u16string& strSuiteName, std::u16string& strVendorName,
                             std::u16string& strMIDletClass) {
  std::u16string strValue;
  if (!RegUtil::GetString(HKEY_CURRENT_USER, PushRegistryPath(strProtocol), strPort, &strValue)) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  std::vector<std::u16string> fields = SplitFields(strValue);
  if (fields.size() != kFieldCount) return E_FAIL;
  strFilter = fields[0];
  strSuiteName = fields[1];
  strVendorName = fields[2];
  strMIDletClass = fields[3];
  return S_OK;
}

std::optional<SmsPushEntry> GetSmsPushEntry(INT nPort) {
  SmsPushEntry entry;
  if (GetPushRegistryEntry(u"sms", FormatString(u"%d", nPort), entry.strFilter, entry.strSuiteName, entry.strVendorName,
                           entry.strMIDletClass) < 0) {
    return std::nullopt;
  }
  return entry;
}

bool IsNumberFilter(const std::u16string& strFilter) {
  bool bNamesNumber = false;
  for (WCHAR unit : strFilter) {
    const bool bNumberUnit = unit == u'+' || (unit >= u'0' && unit <= u'9');
    if (!bNumberUnit && unit != u'?' && unit != u'*') return false;
    bNamesNumber = bNamesNumber || bNumberUnit;
  }
  return bNamesNumber;
}

bool MatchSenderFilter(const std::u16string& strFilter, const std::u16string& strAddress, SenderKind kind) {
  if (kind == SenderKind::kText && IsNumberFilter(strFilter)) return false;
  // Left to right with one backtracking point, the latest "*": on a mismatch
  // the "*" takes one unit more of the address and the rest of the filter is
  // tried again from there.
  const std::size_t kNoStar = std::u16string::npos;
  std::size_t f = 0;
  std::size_t a = 0;
  std::size_t nStar = kNoStar;
  std::size_t nStarAddress = 0;
  while (a < strAddress.size()) {
    if (f < strFilter.size() && strFilter[f] == u'*') {
      nStar = f++;
      nStarAddress = a;
      if (f == strFilter.size()) return true;
    } else if (f < strFilter.size() && (strFilter[f] == u'?' || strFilter[f] == strAddress[a])) {
      ++f;
      ++a;
    } else if (nStar != kNoStar) {
      f = nStar + 1;
      a = ++nStarAddress;
    } else {
      return false;
    }
  }
  while (f < strFilter.size() && strFilter[f] == u'*') ++f;
  return f == strFilter.size();
}

std::u16string EscapeInsideQuotes(const std::u16string& strArgument) {
  std::u16string strEscaped;
  std::size_t nBackslashes = 0;
  for (WCHAR unit : strArgument) {
    if (unit == u'\\') {
      ++nBackslashes;
      continue;
    }
    // Backslashes count only before a quote: there each must be doubled, and
    // the quote itself escaped.
    strEscaped.append(unit == u'"' ? 2 * nBackslashes + 1 : nBackslashes, u'\\');
    strEscaped.push_back(unit);
    nBackslashes = 0;
  }
  // The closing quote follows.
  strEscaped.append(2 * nBackslashes, u'\\');
  return strEscaped;
}

std::u16string BuildPushCommandLine(const std::u16string& strSuiteName, const std::u16string& strVendorName,
                                    const std::u16string& strMIDletClass) {
  return FormatString(u"-SuiteName \"%s\" -VendorName \"%s\" -MIDletClass \"%s\"",
                      EscapeInsideQuotes(strSuiteName).c_str(), EscapeInsideQuotes(strVendorName).c_str(),
                      EscapeInsideQuotes(strMIDletClass).c_str());
}

bool LaunchPushedMIDlet(INT nPort, const std::u16string& strAddress, SenderKind kind) {
  const std::optional<SmsPushEntry> entry = GetSmsPushEntry(nPort);
  if (!entry) return false;
  if (!MatchSenderFilter(entry->strFilter, strAddress, kind)) return false;
  std::u16string strExeFile = GetSettingString(u"Ostrid_Dir") + kVmExeName;
  return LaunchProcess(strExeFile,
                       BuildPushCommandLine(entry->strSuiteName, entry->strVendorName, entry->strMIDletClass));
}
