// The registry export file format (REGEDIT4 text) as `ostrid reg` reads and
// writes it, apart from the registry itself.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace tools {

using Bytes = std::vector<BYTE>;

std::u16string Wide(const std::string& text);
std::string Narrow(const std::u16string& text);
std::string Lower(std::string text);
std::string Upper(std::string text);
std::u16string UnitsOf(const Bytes& data);
Bytes BytesOf(const std::u16string& units);
std::string Hex(const Bytes& data, const char* separator);
int HexDigit(char c);

struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

// A key named on the command line or in a file: root and path.
struct KeyName {
  const Root* root = nullptr;
  std::vector<std::u16string> parts;

  std::u16string Path() const {
    std::u16string path;
    for (const auto& part : parts) path += (path.empty() ? u"" : u"\\") + part;
    return path;
  }
  std::string Full() const {
    std::string path = Narrow(Path());
    return std::string(root->longName) + (path.empty() ? "" : "\\" + path);
  }
  KeyName Child(const std::u16string& name) const {
    KeyName child = *this;
    child.parts.push_back(name);
    return child;
  }
};

bool ParseKeyName(const std::string& text, KeyName* key);

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  Bytes data;
};

bool ParseDword(const std::string& text, DWORD* number);

bool Quote(const std::u16string& text, std::string* out);

bool ExportValue(const Value& value, std::string* out, std::string* problem);

// One change an import file asks for, checked before any is made.
struct Change {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  KeyName key;
  Value value;
};

bool ParseImport(const std::string& text, const std::string& path, std::vector<Change>* changes,
                 std::string* problem);

}  // namespace tools
