// The registry export file format: see tools/RegFile.h.
#include "tools/RegFile.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "platform/strings.h"

namespace tools {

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

std::u16string UnitsOf(const Bytes& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

Bytes BytesOf(const std::u16string& units) {
  Bytes data;
  for (char16_t unit : units) {
    data.push_back(static_cast<BYTE>(unit & 0xFF));
    data.push_back(static_cast<BYTE>(unit >> 8));
  }
  return data;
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
namespace {

// True when the UTF-16 text has no unpaired surrogate.
bool WellFormed(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- keys

const Root kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

bool ParseKeyName(const std::string& text, KeyName* key) {
  std::size_t slash = text.find('\\');
  std::string root = Upper(text.substr(0, slash));
  key->root = nullptr;
  for (const Root& r : kRoots) {
    if (root == r.shortName || root == r.longName) key->root = &r;
  }
  if (!key->root) return false;
  key->parts.clear();
  std::u16string rest = slash == std::string::npos ? u"" : Wide(text.substr(slash + 1));
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    if (end > start) key->parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return true;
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

// The quoted form of a name or string, or false when text cannot carry it.
bool Quote(const std::u16string& text, std::string* out) {
  if (!WellFormed(text) || text.find_first_of(u"\r\n") != std::u16string::npos ||
      text.find(u'\0') != std::u16string::npos) {
    return false;
  }
  *out = "\"";
  for (char c : Narrow(text)) {
    if (c == '\\' || c == '"') *out += '\\';
    *out += c;
  }
  *out += '"';
  return true;
}

namespace {

// Appends `prefix` and the bytes as hex pairs, wrapped as export files do.
void AppendHex(std::string* out, const std::string& prefix, const Bytes& data) {
  std::string line = prefix;
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::string pair = Hex(Bytes{data[i]}, "") + (i + 1 < data.size() ? "," : "");
    if (line.size() + pair.size() > 78) {
      *out += line + "\\\n";
      line = "  ";
    }
    line += pair;
  }
  *out += line + "\n";
}

}  // namespace

bool ExportValue(const Value& value, std::string* out, std::string* problem) {
  std::string name = "@";
  if (!value.name.empty() && !Quote(value.name, &name)) {
    *problem = "value name '" + Narrow(value.name) + "' cannot be written to an export file";
    return false;
  }
  if (value.type == REG_SZ && value.data.size() >= 2 && value.data.size() % 2 == 0) {
    std::u16string units = UnitsOf(value.data);
    std::string text;
    if (units.back() == 0 && Quote(units.substr(0, units.size() - 1), &text)) {
      *out += name + "=" + text + "\n";
      return true;
    }
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char text[32];
    DWORD number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                   (static_cast<DWORD>(value.data[3]) << 24);
    std::snprintf(text, sizeof text, "dword:%08x", number);
    *out += name + "=" + text + "\n";
    return true;
  }
  char kind[32] = "hex:";
  if (value.type != REG_BINARY) std::snprintf(kind, sizeof kind, "hex(%x):", static_cast<unsigned>(value.type));
  AppendHex(out, name + "=" + kind, value.data);
  return true;
}

namespace {

// Parses a quoted string at text[*pos] (which holds the opening quote).
bool ParseQuoted(const std::string& text, std::size_t* pos, std::string* out) {
  out->clear();
  for (std::size_t i = *pos + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      *pos = i + 1;
      return true;
    }
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) ++i;
    *out += text[i];
  }
  return false;
}

bool ParseHexList(const std::string& text, Bytes* data) {
  data->clear();
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i == text.size()) return true;
  for (;;) {
    skipBlanks();
    int high = i < text.size() ? HexDigit(text[i]) : -1;
    if (high < 0) return false;
    int value = high;
    ++i;
    if (i < text.size() && HexDigit(text[i]) >= 0) value = value * 16 + HexDigit(text[i++]);
    data->push_back(static_cast<BYTE>(value));
    skipBlanks();
    if (i == text.size()) return true;
    if (text[i++] != ',') return false;
  }
}

// Parses the data after "=" of a value line into `change`.
bool ParseValueData(const std::string& data, Change* change) {
  Value& value = change->value;
  if (data == "-") {
    change->kind = Change::kDeleteValue;
    return true;
  }
  change->kind = Change::kSetValue;
  if (!data.empty() && data[0] == '"') {
    std::size_t pos = 0;
    std::string text;
    if (!ParseQuoted(data, &pos, &text) || data.find_first_not_of(" \t", pos) != std::string::npos) return false;
    value.type = REG_SZ;
    value.data = BytesOf(Wide(text) + u'\0');
    return true;
  }
  std::string lower = Lower(data);
  if (lower.compare(0, 6, "dword:") == 0) {
    DWORD number = 0;
    if (!ParseDword("0x" + data.substr(6), &number)) return false;
    value.type = REG_DWORD;
    value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                  static_cast<BYTE>(number >> 24)};
    return true;
  }
  std::size_t colon = data.find(':');
  if (lower.compare(0, 4, "hex:") == 0) {
    value.type = REG_BINARY;
  } else if (lower.compare(0, 4, "hex(") == 0 && colon != std::string::npos && colon >= 6 && data[colon - 1] == ')') {
    DWORD type = 0;
    if (!ParseDword("0x" + data.substr(4, colon - 5), &type)) return false;
    value.type = type;
  } else {
    return false;
  }
  return ParseHexList(data.substr(colon + 1), &value.data);
}

std::string Trim(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

}  // namespace

bool ParseImport(const std::string& text, const std::string& path, std::vector<Change>* changes,
                 std::string* problem) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  auto fail = [&](std::size_t index, const std::string& what) {
    *problem = path + ":" + std::to_string(index + 1) + ": " + what;
    return false;
  };
  std::size_t index = 0;
  while (index < lines.size() && Trim(lines[index]).empty()) ++index;
  std::string header = index < lines.size() ? Trim(lines[index]) : "";
  if (header != "REGEDIT4" && header != "Windows Registry Editor Version 5.00") {
    *problem = path + ": not a registry export file (no REGEDIT4 header)";
    return false;
  }
  bool inKey = false;
  KeyName current;
  for (++index; index < lines.size(); ++index) {
    std::size_t first = index;
    std::string line = Trim(lines[index]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) return fail(first, "malformed key line");
      bool remove = line[1] == '-';
      std::string keyText = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
      KeyName key;
      if (!ParseKeyName(keyText, &key)) return fail(first, "unknown root in [" + keyText + "]");
      if (remove && key.parts.empty()) return fail(first, "a root cannot be deleted");
      changes->push_back({remove ? Change::kDeleteKey : Change::kCreateKey, key, {}});
      inKey = !remove;
      current = key;
      continue;
    }
    Change change{Change::kSetValue, current, {}};
    std::size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] != '"' || !ParseQuoted(line, &pos, &name)) {
      return fail(first, "malformed value line");
    }
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos || line[pos] != '=') return fail(first, "malformed value line");
    std::string data = Trim(line.substr(pos + 1));
    // Hex data goes on over lines that end in a backslash.
    while (Lower(data).compare(0, 3, "hex") == 0 && !data.empty() && data.back() == '\\') {
      data.pop_back();
      if (++index >= lines.size()) return fail(first, "hex data ends with a backslash");
      data += Trim(lines[index]);
    }
    if (!inKey) return fail(first, "value outside a [KEY] section");
    change.value.name = Wide(name);
    if (!ParseValueData(data, &change)) return fail(first, "malformed data");
    changes->push_back(std::move(change));
  }
  return true;
}

}  // namespace tools
