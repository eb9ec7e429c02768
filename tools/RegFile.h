// Registry export files (".reg", REGEDIT4 text): their model, their parser
// and their writer. `ostrid reg export` writes them and `ostrid reg import`
// reads them; this unit itself touches neither the registry nor the disk.
//
// `RegFileEdits` turns a model into the registry's edits, to be applied
// whole as one batch (platform::RegApplyEdits).
//
// The format, one item a line:
//   REGEDIT4                       the header: the first line that is not blank
//                                  ("Windows Registry Editor Version 5.00" is read as well)
//   ; text                         a comment
//   [HKEY_CURRENT_USER\Software]   a section: the key, created with the keys on its path
//   [-HKEY_CURRENT_USER\Software]  a section deleting the key and all below it; no values follow
//   "name"="text"                  a REG_SZ: the text and a terminating zero, in UTF-16LE
//   "name"=dword:0000001c          a REG_DWORD: 1 to 8 hex digits, stored as 4 bytes little-endian
//   "name"=hex:01,ff               a REG_BINARY: the bytes as hex pairs separated by commas
//   "name"=hex(N):01,ff            a value of type N (1 to 8 hex digits): hex(2) REG_EXPAND_SZ,
//                                  hex(7) REG_MULTI_SZ, hex(0) REG_NONE, ...
//   "name"=-                       deletes the value
//   @=...                          the same for the key's default value
// In a quoted name or text \\ is a backslash and \" a quote; any other
// backslash stands for itself. Hex data goes on over lines ending in a
// backslash. A key is ROOT\PATH with ROOT one of HKCR, HKCU, HKLM, HKU or its
// long name, in any case; empty names on the path are skipped.
//
// Encoding: the writer writes UTF-8 without a byte-order mark, each line
// ending in LF. The parser reads UTF-8, with or without its byte-order mark,
// or UTF-16LE after its byte-order mark; lines end in LF or CRLF, and blanks
// and tabs around a line or around "=" are ignored.
//
// Contract:
// - The parser checks the whole text before it gives a model. It refuses,
//   reporting the first such line: a missing header; a key line without its
//   brackets or with an unknown root; [-ROOT]; a value before any section or
//   after a deleting one; a name without its closing quote or without "=";
//   text after a closing quote; a dword of no or more than 8 digits or with
//   anything but hex digits; an unknown data prefix; a hex list with anything
//   but bytes of one or two digits between commas (so no trailing comma); hex
//   data ending in a backslash on the last line. A file sound in all that is
//   still refused when the text cannot be taken as written: a UTF-16 file of
//   an odd number of bytes, or (at the first such line) a key, name or text
//   that is not well-formed UTF-8 (in a UTF-16 file: holds an unpaired
//   surrogate), or a key or value name holding NUL, or a key or value beyond
//   the registry's limits (platform/registry.h: a key name of more than 255
//   units, a key path of more than 512 levels, a value name of more than
//   16383 units, data of more than 1 MiB). So the edits of a file the parser
//   accepts pass platform::RegCheckEdits. No character is ever
//   replaced or dropped. A later section or value of the same name is a further entry:
//   applying the model in order makes the last one win.
// - The writer writes a REG_SZ in quotes only when its data is well-formed
//   UTF-16 holding one terminating zero at its end and no NUL, CR or LF before
//   it, a REG_DWORD as dword: only when it has exactly 4 bytes, and every
//   other value in the hex form, wrapped after 78 characters. It refuses a
//   key or value name it cannot carry (see RegFileWriter).
// - Round trip: parsing what the writer wrote gives back the model: the same
//   sections and values in the same order, every data byte and type exact
//   (of a deleted value only the name is written).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tools {

using RegBytes = std::vector<BYTE>;

// The predefined keys every key path starts from.
enum class RegRoot { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };

// A key: its root and the names of the keys on the path below it.
struct RegKeyPath {
  RegRoot root = RegRoot::kCurrentUser;
  std::vector<std::u16string> parts;  // outermost first; ParseRegKeyPath gives no empty one

  // The parts joined by '\' ("" for a root).
  std::u16string Path() const;
  // The root's long name and the path in UTF-8: "HKEY_CURRENT_USER\Software".
  std::string Full() const;
  // The key `name` below this one.
  RegKeyPath Child(const std::u16string& name) const;

  bool operator==(const RegKeyPath&) const = default;
};

// Reads ROOT or ROOT\PATH into *key (empty names on the path are skipped;
// ill-formed UTF-8 becomes U+FFFD). Returns false for an unknown root.
bool ParseRegKeyPath(std::string_view text, RegKeyPath* key);

// One value line of a section.
struct RegValue {
  std::u16string name;  // "" for the key's default value
  DWORD type = REG_NONE;
  RegBytes data;        // exactly the bytes stored
  bool remove = false;  // "name"=-: the value is deleted (the parser leaves type and data as above)

  bool operator==(const RegValue&) const = default;
};

// A [KEY] or [-KEY] section with its value lines in file order.
struct RegSection {
  RegKeyPath key;
  bool remove = false;  // [-KEY]: the key and everything below it are deleted; holds no values
  std::vector<RegValue> values;

  bool operator==(const RegSection&) const = default;
};

// A whole file: its sections in file order.
struct RegFile {
  std::vector<RegSection> sections;

  bool operator==(const RegFile&) const = default;
};

// Why a file was refused.
struct RegParseError {
  std::size_t line = 0;  // 1-based; 0 when the problem is the file as a whole
  std::string reason;    // "malformed data", "not a registry export file (no REGEDIT4 header)", ...
};

// Parses the bytes of a file (see the encodings above). Returns true with
// *file replaced, or false with *error set and *file unspecified.
bool ParseRegFile(std::string_view bytes, RegFile* file, RegParseError* error);

// Writes a file section by section, for a caller that produces the model as
// it goes. Each section ends with a blank line.
class RegFileWriter {
 public:
  // Starts the text with the header and a blank line.
  RegFileWriter();

  // Ends the section before, if any, and starts one for `key` ([-KEY] with
  // `remove`). Returns false with *problem, writing nothing, when a name on
  // the path is empty or holds '\', NUL, CR, LF or an unpaired surrogate, or
  // when `remove` is asked for a root.
  bool AddSection(const RegKeyPath& key, bool remove, std::string* problem);

  // Writes `value` into the section started last. Returns false with
  // *problem, writing nothing, when its name holds NUL, CR, LF or an unpaired
  // surrogate, or when no section or a deleting one was started last.
  bool AddValue(const RegValue& value, std::string* problem);

  // Ends the last section and gives the whole text. Called once, last.
  std::string Finish();

 private:
  std::string m_text;
  bool m_inSection = false;  // a section was started
  bool m_removing = false;   // the section started last is a [-KEY]
};

// The text of a whole file, or false with *problem naming the first key or
// value RegFileWriter refuses.
bool WriteRegFile(const RegFile& file, std::string* text, std::string* problem);

// The registry's handle of a root.
HKEY RegRootKey(RegRoot root);

// The edits that apply `file` in order: for each section one kCreateKey (or
// kDeleteKey for [-KEY]) of its key below its root, then one kSetValue or
// kDeleteValue per value line, on that same key.
std::vector<platform::RegEdit> RegFileEdits(const RegFile& file);

// The UTF-16LE units of registry string data (an odd last byte is left out).
std::u16string RegStringUnits(std::span<const BYTE> data);
// The registry string data of `units`: two bytes each, little-endian.
RegBytes RegStringData(std::u16string_view units);

}  // namespace tools
