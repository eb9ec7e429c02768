// `ostrid push`: the push registry entries of SMS ports by hand.
//
//   ostrid push add PORT --suite S --vendor V --class C [--filter F]
//   ostrid push list [--json]
//   ostrid push remove PORT
//
// An entry is the value the daemon reads (daemon/PushRegistry.h): a REG_SZ
// named after the port in decimal under HKCU\Software\Ostrid\PushRegistry\sms,
// the filter, suite, vendor and class joined by TABs, stored with its
// terminator counted. `list` shows each entry as the daemon's own reader
// splits it, so what it shows is what a message for the port would launch.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/FormatString.h"
#include "daemon/PushRegistry.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "tools/Command.h"
#include "tools/VmClient.h"
#include "tools/VmPush.h"

namespace {

const char kDescription[] =
    "add     writes the push entry of PORT (an existing one is replaced): a\n"
    "        message for PORT from a sender that matches the filter F (* any\n"
    "        run, ? one character; default *) starts the VM with the suite S,\n"
    "        the vendor V and the MIDlet class C. No field may be empty or hold\n"
    "        a TAB.\n"
    "list    prints each entry as the daemon reads it, in port order:\n"
    "        PORT  filter 'F'  suite 'S'  vendor 'V'  class 'C', or\n"
    "        PORT  unreadable (<why>). With --json one array of objects\n"
    "        {\"port\",\"filter\",\"suite\",\"vendor\",\"class\"} (or {\"port\",\"problem\"}).\n"
    "remove  deletes the push entry of PORT.\n"
    "The entries are values under HKCU\\Software\\Ostrid\\PushRegistry\\sms.\n";

const std::u16string kKeyPath = PushRegistryPath(u"sms");

std::string KeyName() { return "HKCU\\" + platform::Utf16ToUtf8(kKeyPath); }

std::uint16_t PortOperand(const tools::ParsedArgs& parsed, const std::string& verb) {
  if (parsed.operands.empty()) throw tools::UsageError("push", verb + " needs a PORT");
  std::uint16_t wPort = 0;
  if (!tools::ParsePort(parsed.operands[0], &wPort)) {
    throw tools::UsageError("push", "bad PORT '" + parsed.operands[0] + "' (1 to 65535)");
  }
  return wPort;
}

// The value of a field option: required unless it has a default, never
// empty, never holding a TAB (the daemon cuts the entry there).
std::u16string Field(const tools::ParsedArgs& parsed, const std::string& option, const char* fallback = nullptr) {
  std::optional<std::string> value = parsed.Value(option);
  if (!value && fallback != nullptr) value = fallback;
  if (!value) throw tools::UsageError("push", "add needs " + option);
  if (value->empty()) throw tools::UsageError("push", option + " may not be empty");
  if (value->find('\t') != std::string::npos) throw tools::UsageError("push", option + " may not hold a TAB");
  return platform::Utf8ToUtf16(*value);
}

int Add(const tools::ParsedArgs& parsed) {
  const std::uint16_t wPort = PortOperand(parsed, "add");
  const std::u16string strValue = Field(parsed, "--filter", "*") + u'\t' + Field(parsed, "--suite") + u'\t' +
                                  Field(parsed, "--vendor") + u'\t' + Field(parsed, "--class");
  HKEY hKey = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &hKey, nullptr);
  if (rc != ERROR_SUCCESS) throw tools::ToolError("cannot create " + KeyName() + ", error=" + std::to_string(rc));
  const std::u16string strName = FormatString(u"%d", static_cast<int>(wPort));
  const DWORD cbData = static_cast<DWORD>((strValue.size() + 1) * sizeof(WCHAR));  // the terminator counted
  rc = RegSetValueExW(hKey, strName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(strValue.c_str()), cbData);
  RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    throw tools::ToolError("cannot write the push entry of port " + std::to_string(wPort) + " under " + KeyName() +
                           ", error=" + std::to_string(rc));
  }
  return 0;
}

// One entry as the daemon's reader gives it.
struct Entry {
  std::int32_t nPort = 0;
  std::string problem;  // empty for an entry that reads
  std::string filter, suite, vendor, midletClass;
};

std::vector<Entry> ReadEntries() {
  std::vector<Entry> entries;
  for (const std::u16string& strName : tools::PushRegistryValueNames()) {
    std::optional<std::int32_t> nPort = tools::PortOfValueName(strName);
    if (!nPort) continue;  // a name the daemon never looks up
    std::u16string strFilter, strSuite, strVendor, strClass;
    HRESULT hr = GetPushRegistryEntry(u"sms", strName, strFilter, strSuite, strVendor, strClass);
    Entry entry;
    entry.nPort = *nPort;
    if (hr == S_OK) {
      entry.filter = platform::Utf16ToUtf8(strFilter);
      entry.suite = platform::Utf16ToUtf8(strSuite);
      entry.vendor = platform::Utf16ToUtf8(strVendor);
      entry.midletClass = platform::Utf16ToUtf8(strClass);
    } else if (hr == E_FAIL) {
      entry.problem = "not four TAB-separated fields";
    } else {
      entry.problem = "not a REG_SZ with text";
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.nPort < b.nPort; });
  return entries;
}

int List(const tools::ParsedArgs& parsed) {
  tools::RequireExistingDevice();
  const std::vector<Entry> entries = ReadEntries();
  using tools::vm::JsonString;
  if (parsed.Has("--json")) {
    std::string json = "[";
    for (const Entry& e : entries) {
      if (json.size() > 1) json += ",";
      json += "{\"port\":" + std::to_string(e.nPort);
      if (e.problem.empty()) {
        json += ",\"filter\":" + JsonString(e.filter) + ",\"suite\":" + JsonString(e.suite) +
                ",\"vendor\":" + JsonString(e.vendor) + ",\"class\":" + JsonString(e.midletClass) + "}";
      } else {
        json += ",\"problem\":" + JsonString(e.problem) + "}";
      }
    }
    std::printf("%s]\n", json.c_str());
    return 0;
  }
  for (const Entry& e : entries) {
    if (e.problem.empty()) {
      std::printf("%d  filter '%s'  suite '%s'  vendor '%s'  class '%s'\n", e.nPort, e.filter.c_str(), e.suite.c_str(),
                  e.vendor.c_str(), e.midletClass.c_str());
    } else {
      std::printf("%d  unreadable (%s)\n", e.nPort, e.problem.c_str());
    }
  }
  return 0;
}

int Remove(const tools::ParsedArgs& parsed) {
  const std::uint16_t wPort = PortOperand(parsed, "remove");
  tools::RequireExistingDevice();
  HKEY hKey = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath.c_str(), 0, KEY_ALL_ACCESS, &hKey);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteValueW(hKey, FormatString(u"%d", static_cast<int>(wPort)).c_str());
    RegCloseKey(hKey);
  }
  if (rc == ERROR_FILE_NOT_FOUND) {
    throw tools::ToolError("no push entry for port " + std::to_string(wPort) + " (see ostrid push list)");
  }
  if (rc != ERROR_SUCCESS) {
    throw tools::ToolError("cannot remove the push entry of port " + std::to_string(wPort) +
                           ", error=" + std::to_string(rc));
  }
  return 0;
}

int Run(const std::vector<std::string>& args);

const tools::Command kPush{
    .name = "push",
    .summary = "add, list and remove push registry entries of SMS ports",
    .verbs = {{.name = "add",
               .operands = "PORT",
               .options = {{"--suite", "S", nullptr, true},
                           {"--vendor", "V", nullptr, true},
                           {"--class", "C", nullptr, true},
                           {"--filter", "F"}},
               .maxOperands = 1},
              {.name = "list", .options = {{"--json"}}, .maxOperands = 0},
              {.name = "remove", .operands = "PORT", .maxOperands = 1}},
    .description = kDescription,
    .run = Run,
};

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kPush, args);
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kPush, verb, args, 1);
  const std::string name = verb.name;
  if (name == "add") return Add(parsed);
  if (name == "list") return List(parsed);
  return Remove(parsed);
}

const tools::CommandRegistration kRegistration(kPush);

}  // namespace
