// Registry export files: see tools/RegFile.h.
#include "tools/RegFile.h"

#include <cstdio>

#include "platform/coding.h"
#include "platform/strings.h"

namespace tools {
namespace {

struct RootName {
  RegRoot root;
  const char* shortName;
  const char* longName;
};

const RootName kRoots[] = {
    {RegRoot::kClassesRoot, "HKCR", "HKEY_CLASSES_ROOT"},
    {RegRoot::kCurrentUser, "HKCU", "HKEY_CURRENT_USER"},
    {RegRoot::kLocalMachine, "HKLM", "HKEY_LOCAL_MACHINE"},
    {RegRoot::kUsers, "HKU", "HKEY_USERS"},
};

const char kHeader[] = "REGEDIT4";
const char kVersion5Header[] = "Windows Registry Editor Version 5.00";

// A line of hex data is wrapped before it would grow longer than this.
constexpr std::size_t kHexLineWidth = 78;

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// True when `text` begins with `lowerPrefix` in any ASCII case.
bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed text is exactly the text that converting replaces nothing in.
bool IsUtf8(std::string_view text) { return platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)) == text; }
bool IsUtf16(std::u16string_view text) { return platform::Utf8ToUtf16(platform::Utf16ToUtf8(text)) == text; }

// ---------------------------------------------------------------- parsing

// The lines of a file in UTF-8, each with whether it was well-formed in the
// file's encoding (a line is converted all the same, so that the rest of it
// can be checked).
struct Lines {
  std::vector<std::string> text;
  std::vector<bool> wellFormed;
  const char* illFormedReason = "malformed UTF-8";
  bool oddByte = false;  // a UTF-16 file ended in half a unit
};

// The text split at each LF; a last LF ends the last line rather than
// starting an empty one.
template <class Char>
std::vector<std::basic_string_view<Char>> SplitLines(std::basic_string_view<Char> text) {
  std::vector<std::basic_string_view<Char>> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(Char('\n'), start);
    if (end == std::basic_string_view<Char>::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void DecodeLines(std::string_view bytes, Lines* lines) {
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    lines->oddByte = bytes.size() % 2 != 0;
    lines->illFormedReason = "malformed UTF-16 (an unpaired surrogate)";
    std::u16string units = RegStringUnits(coding::AsBytes(bytes.substr(2)));
    for (std::u16string_view line : SplitLines<char16_t>(units)) {
      lines->text.push_back(platform::Utf16ToUtf8(line));
      lines->wellFormed.push_back(IsUtf16(line));
    }
    return;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  for (std::string_view line : SplitLines(bytes)) {
    lines->text.emplace_back(line);
    lines->wellFormed.push_back(IsUtf8(line));
  }
}

// Cuts blanks, tabs and CRs from both ends.
std::string_view Trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// Parses a quoted string at text[*pos] (which holds the opening quote),
// leaving *pos after the closing one.
bool ParseQuoted(std::string_view text, std::size_t* pos, std::string* out) {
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

// 1 to 8 hex digits.
bool ParseHexNumber(std::string_view digits, DWORD* number) {
  if (digits.empty() || digits.size() > 8) return false;
  DWORD value = 0;
  for (char c : digits) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<DWORD>(digit);
  }
  *number = value;
  return true;
}

// Bytes of one or two hex digits separated by commas, blanks allowed around
// each; nothing at all is no bytes.
bool ParseHexList(std::string_view text, RegBytes* data) {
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

// Parses the data after "=" of a value line into *value.
bool ParseValueData(std::string_view data, RegValue* value) {
  if (data == "-") {
    value->remove = true;
    return true;
  }
  if (!data.empty() && data[0] == '"') {
    std::size_t pos = 0;
    std::string text;
    if (!ParseQuoted(data, &pos, &text) || data.find_first_not_of(" \t", pos) != std::string_view::npos) return false;
    value->type = REG_SZ;
    value->data = RegStringData(platform::Utf8ToUtf16(text) + u'\0');
    return true;
  }
  if (StartsWithNoCase(data, "dword:")) {
    DWORD number = 0;
    if (!ParseHexNumber(data.substr(6), &number)) return false;
    value->type = REG_DWORD;
    value->data.assign(4, 0);
    coding::EncodeFixed32LE(value->data.data(), number);
    return true;
  }
  std::size_t colon = data.find(':');
  if (StartsWithNoCase(data, "hex:")) {
    value->type = REG_BINARY;
  } else if (StartsWithNoCase(data, "hex(") && colon != std::string_view::npos && colon >= 6 &&
             data[colon - 1] == ')') {
    if (!ParseHexNumber(data.substr(4, colon - 5), &value->type)) return false;
  } else {
    return false;
  }
  return ParseHexList(data.substr(colon + 1), &value->data);
}

// ---------------------------------------------------------------- writing

// True when the quoted form can carry `text`: it holds no unpaired
// surrogate, line break or NUL.
bool Quotable(std::u16string_view text) {
  return IsUtf16(text) && text.find_first_of(u"\r\n") == std::u16string_view::npos &&
         text.find(u'\0') == std::u16string_view::npos;
}

// The quoted form of a name or string, or false when it is not Quotable.
bool Quote(std::u16string_view text, std::string* out) {
  if (!Quotable(text)) return false;
  // Built by push_back: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // appending to a string assigned from a literal.
  out->clear();
  out->push_back('"');
  for (char c : platform::Utf16ToUtf8(text)) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  *out += '"';
  return true;
}

// Appends `prefix` and the bytes as hex pairs, wrapped as export files do.
void AppendHex(std::string* out, const std::string& prefix, const RegBytes& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line = prefix;
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::string pair = {kDigits[data[i] >> 4], kDigits[data[i] & 0xF]};
    if (i + 1 < data.size()) pair += ',';
    if (line.size() + pair.size() > kHexLineWidth) {
      *out += line + "\\\n";
      line = "  ";
    }
    line += pair;
  }
  *out += line + "\n";
}

}  // namespace

// ---------------------------------------------------------------- keys

std::u16string RegKeyPath::Path() const {
  std::u16string path;
  for (const auto& part : parts) path += (path.empty() ? u"" : u"\\") + part;
  return path;
}

std::string RegKeyPath::Full() const {
  std::string path = platform::Utf16ToUtf8(Path());
  const char* rootName = "";
  for (const RootName& r : kRoots) {
    if (r.root == root) rootName = r.longName;
  }
  return std::string(rootName) + (path.empty() ? "" : "\\" + path);
}

RegKeyPath RegKeyPath::Child(const std::u16string& name) const {
  RegKeyPath child = *this;
  child.parts.push_back(name);
  return child;
}

bool ParseRegKeyPath(std::string_view text, RegKeyPath* key) {
  std::size_t slash = text.find('\\');
  std::string root = Upper(text.substr(0, slash));
  const RootName* found = nullptr;
  for (const RootName& r : kRoots) {
    if (root == r.shortName || root == r.longName) found = &r;
  }
  if (!found) return false;
  key->root = found->root;
  key->parts.clear();
  std::u16string rest = slash == std::string_view::npos ? u"" : platform::Utf8ToUtf16(text.substr(slash + 1));
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    if (end > start) key->parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// ---------------------------------------------------------------- the file

bool ParseRegFile(std::string_view bytes, RegFile* file, RegParseError* error) {
  Lines lines;
  DecodeLines(bytes, &lines);
  const std::vector<std::string>& text = lines.text;
  auto fail = [&](std::size_t index, const std::string& reason) {
    *error = {index + 1, reason};
    return false;
  };
  // The first key, name or text that cannot be taken as it is written. It
  // refuses the file only once the rest is found sound: a file with a problem
  // of structure is refused for that one.
  RegParseError unreadable;
  auto defer = [&](std::size_t index, const char* reason) {
    if (unreadable.reason.empty()) unreadable = {index + 1, reason};
  };
  std::size_t index = 0;
  while (index < text.size() && Trim(text[index]).empty()) ++index;
  std::string_view header = index < text.size() ? Trim(text[index]) : "";
  if (header != kHeader && header != kVersion5Header) {
    *error = {0, "not a registry export file (no REGEDIT4 header)"};
    return false;
  }
  std::vector<RegSection>& sections = file->sections;
  sections.clear();
  for (++index; index < text.size(); ++index) {
    const std::size_t first = index;
    std::string_view line = Trim(text[index]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) return fail(first, "malformed key line");
      bool remove = line[1] == '-';
      std::string_view keyText = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
      RegSection section;
      section.remove = remove;
      if (!ParseRegKeyPath(keyText, &section.key)) return fail(first, "unknown root in [" + std::string(keyText) + "]");
      if (remove && section.key.parts.empty()) return fail(first, "a root cannot be deleted");
      if (!lines.wellFormed[first]) defer(first, lines.illFormedReason);
      for (const auto& part : section.key.parts) {
        if (part.find(u'\0') != std::u16string::npos) defer(first, "NUL in a key name");
        if (part.size() > platform::kRegMaxKeyName) defer(first, "a key name longer than 255 units");
      }
      if (section.key.parts.size() > platform::kRegMaxDepth) defer(first, "a key path deeper than 512 levels");
      sections.push_back(std::move(section));
      continue;
    }
    std::size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] != '"' || !ParseQuoted(line, &pos, &name)) {
      return fail(first, "malformed value line");
    }
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos || line[pos] != '=') return fail(first, "malformed value line");
    std::string data(Trim(line.substr(pos + 1)));
    // Hex data goes on over lines that end in a backslash.
    if (StartsWithNoCase(data, "hex")) {
      while (data.back() == '\\') {
        data.pop_back();
        if (++index >= text.size()) return fail(first, "hex data ends with a backslash");
        data += Trim(text[index]);
      }
    }
    if (sections.empty() || sections.back().remove) return fail(first, "value outside a [KEY] section");
    RegValue value;
    value.name = platform::Utf8ToUtf16(name);
    if (!ParseValueData(data, &value)) return fail(first, "malformed data");
    if (!lines.wellFormed[first]) defer(first, lines.illFormedReason);
    if (value.name.find(u'\0') != std::u16string::npos) defer(first, "NUL in a value name");
    if (value.name.size() > platform::kRegMaxValueName) defer(first, "a value name longer than 16383 units");
    if (value.data.size() > platform::kRegMaxData) defer(first, "data larger than 1 MiB");
    sections.back().values.push_back(std::move(value));
  }
  if (lines.oddByte) {
    *error = {0, "malformed UTF-16 (an odd number of bytes)"};
    return false;
  }
  if (!unreadable.reason.empty()) {
    *error = unreadable;
    return false;
  }
  return true;
}

RegFileWriter::RegFileWriter() : m_text(std::string(kHeader) + "\n\n") {}

bool RegFileWriter::AddSection(const RegKeyPath& key, bool remove, std::string* problem) {
  bool writable = !(remove && key.parts.empty());
  for (const auto& part : key.parts) {
    writable = writable && !part.empty() && part.find(u'\\') == std::u16string::npos && Quotable(part);
  }
  if (!writable) {
    *problem = "key " + key.Full() + " cannot be written to an export file";
    return false;
  }
  if (m_inSection) m_text += "\n";
  m_text += (remove ? "[-" : "[") + key.Full() + "]\n";
  m_inSection = true;
  m_removing = remove;
  return true;
}

bool RegFileWriter::AddValue(const RegValue& value, std::string* problem) {
  std::string name = "@";
  if (!value.name.empty() && !Quote(value.name, &name)) {
    *problem = "value name '" + platform::Utf16ToUtf8(value.name) + "' cannot be written to an export file";
    return false;
  }
  if (!m_inSection || m_removing) {
    *problem = "value " + name + " outside a [KEY] section";
    return false;
  }
  if (value.remove) {
    m_text += name + "=-\n";
    return true;
  }
  if (value.type == REG_SZ && value.data.size() >= 2 && value.data.size() % 2 == 0) {
    std::u16string units = RegStringUnits(value.data);
    std::string text;
    if (units.back() == 0 && Quote(std::u16string_view(units).substr(0, units.size() - 1), &text)) {
      m_text += name + "=" + text + "\n";
      return true;
    }
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char text[32];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(coding::DecodeFixed32LE(value.data.data())));
    m_text += name + "=" + text + "\n";
    return true;
  }
  char kind[32] = "hex:";
  if (value.type != REG_BINARY) std::snprintf(kind, sizeof kind, "hex(%x):", static_cast<unsigned>(value.type));
  AppendHex(&m_text, name + "=" + kind, value.data);
  return true;
}

std::string RegFileWriter::Finish() {
  if (m_inSection) m_text += "\n";
  m_inSection = false;
  return std::move(m_text);
}

bool WriteRegFile(const RegFile& file, std::string* text, std::string* problem) {
  RegFileWriter writer;
  for (const RegSection& section : file.sections) {
    if (!writer.AddSection(section.key, section.remove, problem)) return false;
    for (const RegValue& value : section.values) {
      if (!writer.AddValue(value, problem)) return false;
    }
  }
  *text = writer.Finish();
  return true;
}

HKEY RegRootKey(RegRoot root) {
  switch (root) {
    case RegRoot::kClassesRoot: return HKEY_CLASSES_ROOT;
    case RegRoot::kCurrentUser: return HKEY_CURRENT_USER;
    case RegRoot::kLocalMachine: return HKEY_LOCAL_MACHINE;
    case RegRoot::kUsers: return HKEY_USERS;
  }
  return nullptr;
}

std::vector<platform::RegEdit> RegFileEdits(const RegFile& file) {
  std::vector<platform::RegEdit> edits;
  for (const RegSection& section : file.sections) {
    platform::RegEdit key;
    key.kind = section.remove ? platform::RegEditKind::kDeleteKey : platform::RegEditKind::kCreateKey;
    key.key = RegRootKey(section.key.root);
    key.subKey = section.key.Path();
    edits.push_back(key);
    for (const RegValue& value : section.values) {
      platform::RegEdit edit = key;
      edit.kind = value.remove ? platform::RegEditKind::kDeleteValue : platform::RegEditKind::kSetValue;
      edit.valueName = value.name;
      edit.type = value.type;
      edit.data = value.data;
      edits.push_back(std::move(edit));
    }
  }
  return edits;
}

std::u16string RegStringUnits(std::span<const BYTE> data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(coding::DecodeFixed16LE(&data[i])));
  }
  return units;
}

RegBytes RegStringData(std::u16string_view units) {
  RegBytes data;
  data.reserve(2 * units.size());
  for (char16_t unit : units) coding::AppendFixed16LE(data, unit);
  return data;
}

}  // namespace tools
