// One input through `ostrid reg import` short of the write: the .reg parser,
// the edits of the file and the registry's own check of them (which needs no
// database), then back through the writer, with the properties that must
// hold for any input. Shared by the libFuzzer target and the bounded
// random-input test, so both check the same things. The body returns an
// empty string, or what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/strings.h"
#include "tools/RegFile.h"

namespace regfilefuzz {

// True when a name of the model holds a CR: the only text the parser takes
// (inside a line) that the writer cannot carry.
inline bool HoldsCarriageReturn(const tools::RegFile& file) {
  for (const tools::RegSection& section : file.sections) {
    for (const auto& part : section.key.parts) {
      if (part.find(u'\r') != std::u16string::npos) return true;
    }
    for (const tools::RegValue& value : section.values) {
      if (value.name.find(u'\r') != std::u16string::npos) return true;
    }
  }
  return false;
}

// The same text in the other encodings a file may come in: UTF-8 with a
// byte-order mark, with CRLF line ends (for a text without a CR of its own)
// and UTF-16LE with its byte-order mark (for well-formed UTF-8). Each gives
// the model of the plain text, or its refusal: the same line and reason.
inline std::string CheckEncodings(std::string_view text, bool accepted, const tools::RegFile& file,
                                  const tools::RegParseError& error) {
  if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE")) return "";
  std::vector<std::pair<const char*, std::string>> variants = {
      {"UTF-8 with a BOM", "\xEF\xBB\xBF" + std::string(text)}};
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    variants.emplace_back("CRLF", std::move(crlf));
  }
  const std::u16string units = platform::Utf8ToUtf16(text);
  if (platform::Utf16ToUtf8(units) == text) {
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : units) {
      utf16.push_back(static_cast<char>(unit & 0xFF));
      utf16.push_back(static_cast<char>(unit >> 8));
    }
    variants.emplace_back("UTF-16LE", std::move(utf16));
  }
  for (const auto& [name, bytes] : variants) {
    tools::RegFile other;
    tools::RegParseError otherError;
    if (tools::ParseRegFile(bytes, &other, &otherError) != accepted) {
      return std::string(name) + (accepted ? " refused: " + otherError.reason : " accepted");
    }
    if (accepted && !(other == file)) return std::string(name) + " gives another model";
    if (!accepted && (otherError.line != error.line || otherError.reason != error.reason)) {
      return std::string(name) + " refused otherwise: line " + std::to_string(otherError.line) + ": " +
             otherError.reason + " for line " + std::to_string(error.line) + ": " + error.reason;
    }
  }
  return "";
}

// The whole input is the file. The parser must not read outside it (the
// input is exactly its own allocation, for the sanitizers), must give the
// same answer twice, and must report a line the text has. What it accepts
// the registry takes whole: every edit passes the check an import makes
// before its first write, so no import stops part way over a name or a
// limit. Its other encodings read the same (CheckEncodings). The writer writes it unless a name holds a CR, and parsing
// what was written gives back the very model.
inline std::string ParseRegFileOne(const std::uint8_t* pData, std::size_t cbData) {
  const std::vector<char> bytes(pData, pData + cbData);
  const std::string_view input(bytes.data(), bytes.size());
  tools::RegFile file;
  tools::RegParseError error;
  const bool accepted = tools::ParseRegFile(input, &file, &error);

  tools::RegFile again;
  tools::RegParseError againError;
  if (tools::ParseRegFile(input, &again, &againError) != accepted) return "a second parse answers differently";
  if (std::string fault = CheckEncodings(input, accepted, file, error); !fault.empty()) return fault;
  if (!accepted) {
    if (error.reason.empty()) return "refused without a reason";
    if (againError.line != error.line || againError.reason != error.reason) return "a second parse refuses differently";
    std::size_t newlines = 0;
    for (char c : input) newlines += c == '\n';
    if (error.line > newlines + 1) return "refused at line " + std::to_string(error.line) + " past the end";
    return "";
  }
  if (!(again == file)) return "a second parse gives another model";
  const std::vector<platform::RegEdit> edits = tools::RegFileEdits(file);
  std::size_t refused = 0;
  if (platform::RegCheckEdits(edits, &refused) != ERROR_SUCCESS) {
    return "the registry refuses edit " + std::to_string(refused) + " of an accepted file";
  }
  for (const tools::RegSection& section : file.sections) {
    if (section.remove && !section.values.empty()) return "values in a section that deletes its key";
    for (const auto& part : section.key.parts) {
      if (part.empty()) return "an empty key name";
    }
  }

  std::string text, problem;
  if (!tools::WriteRegFile(file, &text, &problem)) {
    return HoldsCarriageReturn(file) ? "" : "the writer refuses a parsed model: " + problem;
  }
  tools::RegFile back;
  if (!tools::ParseRegFile(text, &back, &error)) {
    return "written text refused at line " + std::to_string(error.line) + ": " + error.reason;
  }
  if (!(back == file)) return "written text parses to another model";
  std::string textAgain;
  if (!tools::WriteRegFile(back, &textAgain, &problem) || textAgain != text) return "writing again gives other text";
  return "";
}

}  // namespace regfilefuzz
