// `ostrid reg`: reads and edits the device registry from the shell, with the
// verbs and switches of the usual registry console tool.
//
//   ostrid reg query KEY [/v NAME | /ve] [/s]
//   ostrid reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   ostrid reg delete KEY [/v NAME | /ve | /va] [/f]
//   ostrid reg export KEY FILE
//   ostrid reg import FILE
//
// The tool never prompts (it may run without a terminal): without /f, `add`
// refuses to replace an existing value and `delete` refuses to delete. Export
// files are UTF-8 text with the REGEDIT4 header; a value that the quoted text
// form cannot carry exactly (a string without its terminator, with a line
// break or an unpaired surrogate) is written in the hex form, so an import
// gives back the very bytes. The file format itself is tools/RegFile.h.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/PushRegistry.h"
#include "platform/coding.h"
#include "platform/device.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "tools/Command.h"
#include "tools/RegFile.h"

namespace {

using tools::ParseRegKeyPath;
using tools::RegKeyPath;
using tools::RegValue;
using Bytes = std::vector<BYTE>;

// ---------------------------------------------------------------- help

const char kDescription[] =
    "KEY is ROOT\\PATH, ROOT one of HKCR, HKCU, HKLM, HKU or their long names\n"
    "(HKEY_CURRENT_USER, ...); names compare without regard to case. Switches\n"
    "may also be written -v, -ve, ... The tool never prompts: without /f, add\n"
    "does not replace an existing value and delete does nothing.\n"
    "`ostrid reg VERB --help` describes a verb.\n";

const char kQueryUsage[] =
    "usage: ostrid reg query KEY [/v NAME | /ve] [/s]\n"
    "\n"
    "Prints the key's full name, then each value as\n"
    "    NAME    TYPE    DATA\n"
    "then a blank line and the full names of its sub-keys.\n"
    "  /v NAME  only the value NAME (exit 1 when it is missing)\n"
    "  /ve      only the default value, shown as (Default)\n"
    "  /s       every key below KEY as well, each with its values\n"
    "DATA: strings as text (REG_MULTI_SZ joined by \\0), REG_DWORD as 0x hex,\n"
    "other types as hex digits.\n";

const char kAddUsage[] =
    "usage: ostrid reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]\n"
    "\n"
    "Creates KEY (and the keys on its path) and, with /v or /ve, writes a value.\n"
    "  /v NAME  the value to write; /ve: the default value\n"
    "  /t TYPE  REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY\n"
    "  /d DATA  the data (default empty):\n"
    "           strings: taken literally (a backslash is a backslash), written\n"
    "             with the terminator counted. A push entry (a value under\n"
    "             HKCU\\Software\\Ostrid\\PushRegistry\\sms) without a TAB is\n"
    "             written with a warning: ostrid push add writes those.\n"
    "           REG_MULTI_SZ: strings separated by the two characters \\0, or\n"
    "             by SEP with /s (none of them empty)\n"
    "           REG_DWORD: decimal, or hexadecimal after 0x\n"
    "           REG_BINARY: hex digits, two per byte\n"
    "  /f       replace an existing value. Without /f an existing value is left\n"
    "           alone and add fails (exit 1): the tool never prompts.\n";

const char kDeleteUsage[] =
    "usage: ostrid reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "\n"
    "Deletes KEY with all keys and values below it, or with /v the value NAME,\n"
    "with /ve the default value, with /va every value of KEY (its sub-keys\n"
    "stay). /f is required: the tool never prompts, so without /f nothing is\n"
    "deleted and delete fails (exit 1). A missing key or value is an error.\n";

const char kExportUsage[] =
    "usage: ostrid reg export KEY FILE\n"
    "\n"
    "Writes KEY, its values and every key below it to FILE (replaced if it\n"
    "exists) as a REGEDIT4 registry export file in UTF-8.\n";

const char kImportUsage[] =
    "usage: ostrid reg import FILE\n"
    "\n"
    "Applies a registry export file (REGEDIT4, UTF-8; or the version 5.00\n"
    "header in UTF-16LE): [KEY] creates a key, [-KEY] deletes one,\n"
    "\"name\"=... or @=... writes a value, \"name\"=- deletes one. The whole file\n"
    "is checked (syntax, names, the registry's limits) before anything is\n"
    "written, then written in one transaction: an import that fails, for\n"
    "whatever reason, changes nothing.\n";

int Usage(const std::string& verb, const std::string& problem) {
  throw tools::ToolError("reg " + verb + ": " + problem + " (see ostrid reg " + verb + " --help)");
}

// ---------------------------------------------------------------- text

std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Hex(const Bytes& data, const char* separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += separator;
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------- keys

// An open key, closed when it goes.
class OpenedKey {
 public:
  OpenedKey() = default;
  ~OpenedKey() {
    if (m_key) RegCloseKey(m_key);
  }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  HKEY* Out() { return &m_key; }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// ERROR_REGISTRY_IO_FAILED with the database's path and what is wrong with
// it, as far as the file tells.
std::string RegistryProblem() {
  const std::string path = platform::DeviceRootPath() + "/registry.db";
  std::string problem = "failed";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    problem = "is a directory, not a file";
  } else if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    problem = "is not a regular file";
  } else if (::stat(path.c_str(), &st) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0) {
    problem = std::string("cannot be opened: ") + std::strerror(errno);
  }
  return "the registry database " + path + " " + problem + " (error 1016)";
}

std::string Describe(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_INVALID_PARAMETER: return "invalid name or data (error 87)";
    case ERROR_REGISTRY_IO_FAILED: {
      // The platform's own reason when it has one, else what the tool sees.
      std::string why = platform::RegLastFailure();
      if (why.empty()) return RegistryProblem();
      return "the registry database failed (error 1016): " + why;
    }
    case ERROR_KEY_DELETED: return "the key was deleted meanwhile (error 1018)";
    default: return "error " + std::to_string(rc);
  }
}

LONG OpenKey(const RegKeyPath& key, OpenedKey* opened) {
  std::u16string path = key.Path();
  return RegOpenKeyExW(tools::RegRootKey(key.root), path.c_str(), 0, KEY_ALL_ACCESS, opened->Out());
}

// Reads one value whole; a value that grows meanwhile is read again.
LONG ReadValue(HKEY key, const std::u16string& name, RegValue* value) {
  value->name = name;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &value->type, nullptr, &size);
    if (rc) return rc;
    value->data.assign(size, 0);
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &value->type, value->data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc) return rc;
    value->data.resize(size);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

LONG ReadValues(HKEY key, std::vector<RegValue>* values) {
  values->clear();
  std::u16string name(16384, u'\0');
  for (DWORD index = 0;; ++index) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    LONG rc = RegEnumValueW(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc) return rc;
    RegValue value;
    rc = ReadValue(key, name.substr(0, nameSize), &value);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc) return rc;
    values->push_back(std::move(value));
  }
}

LONG ReadSubkeys(HKEY key, std::vector<std::u16string>* names) {
  names->clear();
  std::u16string name(256, u'\0');
  for (DWORD index = 0;; ++index) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    LONG rc = RegEnumKeyExW(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc) return rc;
    names->push_back(name.substr(0, nameSize));
  }
}

// ---------------------------------------------------------------- switches

// The arguments of a verb: positional ones and the switches seen. A switch
// taking a value (/v, /t, /d, and add's /s) consumes the next argument
// whatever it is.
struct Switches {
  std::vector<std::string> positional;
  std::vector<std::string> flags;  // lower case, without the leading / or -
  std::string v, t, d, s;
  bool hasV = false, hasT = false, hasD = false, hasS = false;
  bool help = false;

  bool Has(const std::string& flag) const {
    for (const auto& f : flags) {
      if (f == flag) return true;
    }
    return false;
  }
};

// Parses `args` allowing `known` flags (plus v, t, d when `withValues`, and
// s with a value when `withSeparator`).
bool ParseSwitches(const std::vector<std::string>& args, const std::vector<std::string>& known, bool withValues,
                   Switches* out, std::string* problem, bool withSeparator = false) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (tools::IsHelpArg(arg)) {
      out->help = true;
      return true;
    }
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
      out->positional.push_back(arg);
      continue;
    }
    std::string flag = Lower(arg.substr(1));
    if ((withValues && (flag == "v" || flag == "t" || flag == "d")) || (withSeparator && flag == "s")) {
      if (i + 1 >= args.size()) {
        *problem = "/" + flag + " needs a value";
        return false;
      }
      std::string& slot = flag == "v" ? out->v : flag == "t" ? out->t : flag == "d" ? out->d : out->s;
      bool& seen = flag == "v" ? out->hasV : flag == "t" ? out->hasT : flag == "d" ? out->hasD : out->hasS;
      if (seen) {
        *problem = "/" + flag + " given twice";
        return false;
      }
      seen = true;
      slot = args[++i];
      continue;
    }
    bool allowed = false;
    for (const auto& k : known) allowed = allowed || k == flag;
    if (!allowed) {
      *problem = "unknown switch '" + arg + "'";
      return false;
    }
    out->flags.push_back(flag);
  }
  return true;
}

// ---------------------------------------------------------------- display

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_TYPE_" + std::to_string(type);
  }
}

std::string DisplayData(const RegValue& value) {
  std::u16string units = tools::RegStringUnits(value.data);
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return Narrow(units.substr(0, units.find(u'\0')));
    case REG_MULTI_SZ: {
      while (!units.empty() && units.back() == 0) units.pop_back();
      std::string out;
      for (std::size_t start = 0; start <= units.size();) {
        std::size_t end = std::min(units.find(u'\0', start), units.size());
        out += (start > 0 ? "\\0" : "") + Narrow(units.substr(start, end - start));
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (value.data.size() == 4) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(coding::DecodeFixed32LE(value.data.data())));
        return text;
      }
      return Upper(Hex(value.data, ""));
    default: return Upper(Hex(value.data, ""));
  }
}

void PrintValue(const RegValue& value) {
  std::string name = value.name.empty() ? "(Default)" : Narrow(value.name);
  std::printf("    %s    %s    %s\n", name.c_str(), TypeName(value.type).c_str(), DisplayData(value).c_str());
}

// ---------------------------------------------------------------- query

int QueryTree(const RegKeyPath& name, HKEY key, const Switches& sw, bool* printedAny) {
  bool single = sw.hasV || sw.Has("ve");
  std::vector<RegValue> values;
  if (single) {
    RegValue value;
    LONG rc = ReadValue(key, sw.hasV ? Wide(sw.v) : u"", &value);
    if (rc == ERROR_SUCCESS) {
      values.push_back(value);
    } else if (rc != ERROR_FILE_NOT_FOUND) {
      throw tools::ToolError("reg query: " + name.Full() + ": " + Describe(rc));
    }
  } else if (LONG rc = ReadValues(key, &values)) {
    throw tools::ToolError("reg query: " + name.Full() + ": " + Describe(rc));
  }
  std::vector<std::u16string> subkeys;
  if ((!single || sw.Has("s")) && ReadSubkeys(key, &subkeys) != ERROR_SUCCESS) {
    throw tools::ToolError("reg query: " + name.Full() + ": cannot list its keys");
  }
  if (!single || !values.empty()) {
    std::printf("%s\n", name.Full().c_str());
    for (const RegValue& value : values) PrintValue(value);
    std::printf("\n");
    *printedAny = *printedAny || !values.empty() || !single;
  }
  if (!sw.Has("s")) {
    if (!single) {
      for (const auto& sub : subkeys) std::printf("%s\n", name.Child(sub).Full().c_str());
    }
    return 0;
  }
  for (const auto& sub : subkeys) {
    OpenedKey child;
    RegKeyPath childName = name.Child(sub);
    LONG rc = OpenKey(childName, &child);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc) throw tools::ToolError("reg query: " + childName.Full() + ": " + Describe(rc));
    if (int status = QueryTree(childName, child.Get(), sw, printedAny)) return status;
  }
  return 0;
}

int Query(const std::vector<std::string>& args) {
  Switches sw;
  std::string problem;
  if (!ParseSwitches(args, {"ve", "s"}, true, &sw, &problem)) return Usage("query", problem);
  if (sw.help) return std::fputs(kQueryUsage, stdout), 0;
  if (sw.positional.size() != 1) return Usage("query", "expects one KEY");
  if (sw.hasT || sw.hasD) return Usage("query", "/t and /d belong to add");
  if (sw.hasV && sw.Has("ve")) return Usage("query", "/v and /ve exclude each other");
  RegKeyPath name;
  if (!ParseRegKeyPath(sw.positional[0], &name)) return Usage("query", "unknown root in '" + sw.positional[0] + "'");
  tools::RequireExistingDevice();
  OpenedKey key;
  if (LONG rc = OpenKey(name, &key)) throw tools::ToolError("reg query: key " + name.Full() + ": " + Describe(rc));
  bool printedAny = false;
  if (int status = QueryTree(name, key.Get(), sw, &printedAny)) return status;
  if ((sw.hasV || sw.Has("ve")) && !printedAny) {
    std::string what = sw.hasV ? "value '" + sw.v + "'" : "default value";
    throw tools::ToolError("reg query: " + what + " not found in " + name.Full());
  }
  return 0;
}

// ---------------------------------------------------------------- add

// The strings of REG_MULTI_SZ /d text, cut at each separator; the text is
// otherwise taken literally.
std::vector<std::u16string> SplitMulti(const std::string& text, const std::string& separator) {
  std::vector<std::u16string> strings;
  if (text.empty()) return strings;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    strings.push_back(Wide(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) return strings;
    start = end + separator.size();
  }
}

bool ParseDword(const std::string& text, DWORD* number) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
  }
  if (value > 0xFFFFFFFFu) return false;
  *number = static_cast<DWORD>(value);
  return true;
}

// The bytes to store for /t TYPE /d DATA (REG_MULTI_SZ strings separated by
// `separator`), or false with a problem. String data is taken literally.
bool EncodeData(const std::string& typeName, const std::string& text, const std::string& separator, DWORD* type,
                Bytes* data, std::string* problem) {
  std::string upper = Upper(typeName);
  if (upper == "REG_SZ" || upper == "REG_EXPAND_SZ") {
    *type = upper == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    *data = tools::RegStringData(Wide(text) + u'\0');
    return true;
  }
  if (upper == "REG_MULTI_SZ") {
    *type = REG_MULTI_SZ;
    std::u16string strings;
    for (const std::u16string& one : SplitMulti(text, separator)) {
      if (one.empty()) {
        *problem = "REG_MULTI_SZ data may not hold an empty string";
        return false;
      }
      strings += one + u'\0';
    }
    *data = tools::RegStringData(strings + u'\0');
    return true;
  }
  if (upper == "REG_DWORD") {
    *type = REG_DWORD;
    DWORD number = 0;
    if (!ParseDword(text, &number)) {
      *problem = "REG_DWORD data must be a decimal number or 0x and up to 8 hex digits, not '" + text + "'";
      return false;
    }
    data->assign(4, 0);
    coding::EncodeFixed32LE(data->data(), number);
    return true;
  }
  if (upper == "REG_BINARY") {
    *type = REG_BINARY;
    data->clear();
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
      if (high < 0 || low < 0) break;
      data->push_back(static_cast<BYTE>(high << 4 | low));
    }
    if (data->size() * 2 != text.size()) {
      *problem = "REG_BINARY data must be hex digits, two per byte, not '" + text + "'";
      return false;
    }
    return true;
  }
  *problem = "unknown type '" + typeName + "' (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY)";
  return false;
}

// The text of a push entry is four TAB-separated fields, and /d text is
// taken literally: text without a TAB (say "\t" typed for one) is written,
// with a warning on standard error.
void WarnOfPushEntryWithoutTab(const RegKeyPath& name, DWORD type, const std::string& text) {
  if (name.root != tools::RegRoot::kCurrentUser || type != REG_SZ || text.find('\t') != std::string::npos) return;
  if (Lower(Narrow(name.Path())) != Lower(Narrow(PushRegistryPath(u"sms")))) return;
  std::fputs(
      "ostrid: warning: this push entry holds no TAB, so the daemon cannot read its four fields "
      "(ostrid push add writes one)\n",
      stderr);
}

int Add(const std::vector<std::string>& args) {
  Switches sw;
  std::string problem;
  if (!ParseSwitches(args, {"ve", "f"}, true, &sw, &problem, true)) return Usage("add", problem);
  if (sw.help) return std::fputs(kAddUsage, stdout), 0;
  if (sw.positional.size() != 1) return Usage("add", "expects one KEY");
  if (sw.hasV && sw.Has("ve")) return Usage("add", "/v and /ve exclude each other");
  bool writesValue = sw.hasV || sw.Has("ve");
  if (!writesValue && (sw.hasT || sw.hasD)) return Usage("add", "/t and /d need /v NAME or /ve");
  RegKeyPath name;
  if (!ParseRegKeyPath(sw.positional[0], &name)) return Usage("add", "unknown root in '" + sw.positional[0] + "'");
  const std::string typeName = sw.hasT ? sw.t : "REG_SZ";
  if (sw.hasS && Upper(typeName) != "REG_MULTI_SZ") return Usage("add", "/s is for REG_MULTI_SZ only");
  if (sw.hasS && sw.s.empty()) return Usage("add", "/s needs a separator of at least one character");
  DWORD type = REG_SZ;
  Bytes data;
  if (writesValue && !EncodeData(typeName, sw.d, sw.hasS ? sw.s : "\\0", &type, &data, &problem)) {
    return Usage("add", problem);
  }
  OpenedKey key;
  std::u16string path = name.Path();
  if (LONG rc = RegCreateKeyExW(tools::RegRootKey(name.root), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, key.Out(), nullptr)) {
    throw tools::ToolError("reg add: key " + name.Full() + ": " + Describe(rc));
  }
  if (!writesValue) return 0;
  std::u16string valueName = sw.hasV ? Wide(sw.v) : u"";
  std::string shown = sw.hasV ? "value '" + sw.v + "'" : "the default value";
  if (!sw.Has("f")) {
    LONG rc = RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) {
      throw tools::ToolError("reg add: " + shown + " already exists in " + name.Full() +
                             "; /f replaces it (reg add does not prompt)");
    }
    if (rc != ERROR_FILE_NOT_FOUND) throw tools::ToolError("reg add: " + name.Full() + ": " + Describe(rc));
  }
  if (LONG rc = RegSetValueExW(key.Get(), valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()))) {
    throw tools::ToolError("reg add: " + shown + " in " + name.Full() + ": " + Describe(rc));
  }
  WarnOfPushEntryWithoutTab(name, type, sw.d);
  return 0;
}

// ---------------------------------------------------------------- delete

int Delete(const std::vector<std::string>& args) {
  Switches sw;
  std::string problem;
  if (!ParseSwitches(args, {"ve", "va", "f"}, true, &sw, &problem)) return Usage("delete", problem);
  if (sw.help) return std::fputs(kDeleteUsage, stdout), 0;
  if (sw.positional.size() != 1) return Usage("delete", "expects one KEY");
  if (sw.hasT || sw.hasD) return Usage("delete", "/t and /d belong to add");
  if (sw.hasV + sw.Has("ve") + sw.Has("va") > 1) return Usage("delete", "/v, /ve and /va exclude each other");
  RegKeyPath name;
  if (!ParseRegKeyPath(sw.positional[0], &name)) return Usage("delete", "unknown root in '" + sw.positional[0] + "'");
  if (!sw.Has("f")) {
    throw tools::ToolError("reg delete: nothing deleted: /f is required (reg delete does not prompt)");
  }
  bool oneValue = sw.hasV || sw.Has("ve");
  if (!oneValue && !sw.Has("va")) {
    if (name.parts.empty()) throw tools::ToolError("reg delete: " + name.Full() + " is a root and cannot be deleted");
    std::u16string path = name.Path();
    if (LONG rc = RegDeleteKeyW(tools::RegRootKey(name.root), path.c_str())) {
      throw tools::ToolError("reg delete: key " + name.Full() + ": " + Describe(rc));
    }
    return 0;
  }
  OpenedKey key;
  if (LONG rc = OpenKey(name, &key)) throw tools::ToolError("reg delete: key " + name.Full() + ": " + Describe(rc));
  if (oneValue) {
    std::u16string valueName = sw.hasV ? Wide(sw.v) : u"";
    if (LONG rc = RegDeleteValueW(key.Get(), valueName.c_str())) {
      std::string shown = sw.hasV ? "value '" + sw.v + "'" : "the default value";
      throw tools::ToolError("reg delete: " + shown + " in " + name.Full() + ": " + Describe(rc));
    }
    return 0;
  }
  std::vector<RegValue> values;
  if (LONG rc = ReadValues(key.Get(), &values))
    throw tools::ToolError("reg delete: " + name.Full() + ": " + Describe(rc));
  for (const RegValue& value : values) {
    LONG rc = RegDeleteValueW(key.Get(), value.name.c_str());
    if (rc && rc != ERROR_FILE_NOT_FOUND) {
      throw tools::ToolError("reg delete: value '" + Narrow(value.name) + "' in " + name.Full() + ": " + Describe(rc));
    }
  }
  return 0;
}

// ---------------------------------------------------------------- export

// Adds the section of `name` and those of every key below it to `writer`.
bool ExportTree(const RegKeyPath& name, HKEY key, tools::RegFileWriter* writer, std::string* problem) {
  std::string full = name.Full();
  if (!writer->AddSection(name, false, problem)) return false;
  std::vector<RegValue> values;
  if (LONG rc = ReadValues(key, &values)) {
    *problem = full + ": " + Describe(rc);
    return false;
  }
  for (const RegValue& value : values) {
    if (!writer->AddValue(value, problem)) return false;
  }
  std::vector<std::u16string> subkeys;
  if (LONG rc = ReadSubkeys(key, &subkeys)) {
    *problem = full + ": " + Describe(rc);
    return false;
  }
  for (const auto& sub : subkeys) {
    RegKeyPath childName = name.Child(sub);
    OpenedKey child;
    LONG rc = OpenKey(childName, &child);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc) {
      *problem = childName.Full() + ": " + Describe(rc);
      return false;
    }
    if (!ExportTree(childName, child.Get(), writer, problem)) return false;
  }
  return true;
}

int Export(const std::vector<std::string>& args) {
  if (tools::WantsHelp(args)) return std::fputs(kExportUsage, stdout), 0;
  if (args.size() != 2) return Usage("export", "expects KEY and FILE");
  RegKeyPath name;
  if (!ParseRegKeyPath(args[0], &name)) return Usage("export", "unknown root in '" + args[0] + "'");
  tools::RequireExistingDevice();
  OpenedKey key;
  if (LONG rc = OpenKey(name, &key)) throw tools::ToolError("reg export: key " + name.Full() + ": " + Describe(rc));
  tools::RegFileWriter writer;
  std::string problem;
  if (!ExportTree(name, key.Get(), &writer, &problem)) throw tools::ToolError("reg export: " + problem);
  std::string text = writer.Finish();
  std::ofstream file(args[1], std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw tools::ToolError("reg export: cannot write '" + args[1] + "'");
  return 0;
}

// ---------------------------------------------------------------- import

constexpr std::size_t kMaxImportBytes = 64u << 20;

// Reads the whole file, refusing one larger than kMaxImportBytes.
bool ReadImportFile(const std::string& path, std::string* bytes, std::string* problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *problem = "cannot read '" + path + "'";
    return false;
  }
  char buffer[65536];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes->append(buffer, static_cast<std::size_t>(file.gcount()));
    if (bytes->size() > kMaxImportBytes) {
      *problem = "'" + path + "' is larger than 64 MiB";
      return false;
    }
  }
  return true;
}

// What the index'th edit of tools::RegFileEdits(file) is, for an error:
// "key KEY" or "value 'NAME' in KEY"; "" past the last.
std::string EditSubject(const tools::RegFile& file, std::size_t index) {
  for (const tools::RegSection& section : file.sections) {
    if (index == 0) return "key " + section.key.Full();
    if (index <= section.values.size()) {
      return "value '" + Narrow(section.values[index - 1].name) + "' in " + section.key.Full();
    }
    index -= 1 + section.values.size();
  }
  return "";
}

int Import(const std::vector<std::string>& args) {
  if (tools::WantsHelp(args)) return std::fputs(kImportUsage, stdout), 0;
  if (args.size() != 1) return Usage("import", "expects one FILE");
  const std::string& path = args[0];
  std::string bytes, problem;
  if (!ReadImportFile(path, &bytes, &problem)) throw tools::ToolError("reg import: " + problem);
  tools::RegFile file;
  tools::RegParseError error;
  if (!tools::ParseRegFile(bytes, &file, &error)) {
    std::string where = error.line == 0 ? path : path + ":" + std::to_string(error.line);
    throw tools::ToolError("reg import: " + where + ": " + error.reason);
  }
  // The parser has checked every name and limit; the whole file is then one
  // transaction, so a failure at any point leaves the registry as it was.
  std::vector<platform::RegEdit> edits = tools::RegFileEdits(file);
  std::size_t failed = 0;
  if (LONG rc = platform::RegApplyEdits(edits, &failed)) {
    std::string subject = EditSubject(file, failed);
    if (!subject.empty()) subject += ": ";
    throw tools::ToolError("reg import: " + subject + Describe(rc));
  }
  return 0;
}

// ---------------------------------------------------------------- entry

int RegMain(const std::vector<std::string>& args);

// The switches follow the registry tool's own convention (/v NAME, also -v),
// so reg reads them itself; the table gives its usage and completion.
const tools::Option kV{"/v", "NAME"};
const tools::Option kVe{"/ve"};
const tools::Option kF{"/f"};

const tools::Command kReg{
    .name = "reg",
    .summary = "read and edit the device registry",
    .verbs = {{.name = "query", .options = {kV, kVe, {"/s"}}, .synopsis = "KEY [/v NAME | /ve] [/s]"},
              {.name = "add",
               .options = {kV, kVe, {"/t", "TYPE"}, {"/s", "SEP"}, {"/d", "DATA"}, kF},
               .synopsis = "KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]"},
              {.name = "delete", .options = {kV, kVe, {"/va"}, kF}, .synopsis = "KEY [/v NAME | /ve | /va] [/f]"},
              {.name = "export", .operands = "KEY FILE"},
              {.name = "import", .operands = "FILE"}},
    .description = kDescription,
    .run = RegMain,
    .ownHelp = true,
};

int RegMain(const std::vector<std::string>& args) {
  if (args.empty()) throw tools::UsageError("reg", "reg: expects a verb: query, add, delete, export or import");
  if (tools::IsHelpArg(args[0])) return std::fputs(tools::HelpText(kReg).c_str(), stdout), 0;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string verb = Lower(args[0]);
  if (verb == "query") return Query(rest);
  if (verb == "add") return Add(rest);
  if (verb == "delete") return Delete(rest);
  if (verb == "export") return Export(rest);
  if (verb == "import") return Import(rest);
  throw tools::UsageError("reg", "reg: unknown verb '" + args[0] + "'");
}

const tools::CommandRegistration kRegistration(kReg);

}  // namespace
