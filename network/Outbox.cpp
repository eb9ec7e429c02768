// The outbox's record format (see Outbox.h).
#include "network/Outbox.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "platform/gsm7_alphabet.h"
#include "platform/posix_io.h"
#include "platform/strings.h"

namespace simnet {

const char* TypeOfNumberName(tpdu::TypeOfNumber type) {
  static const char* const kTypeNames[8] = {"unknown",    "international", "national",    "network-specific",
                                            "subscriber", "alphanumeric",  "abbreviated", "reserved"};
  // The mask keeps the index within 0 to 7, the bounds of the table, whatever value the enum
  // holds.
  return kTypeNames[static_cast<unsigned>(type) & 7u];
}

const char* AlphabetName(tpdu::Alphabet alphabet) {
  switch (alphabet) {
    case tpdu::Alphabet::kGsm7Bit: return "gsm7";
    case tpdu::Alphabet::kEightBit: return "8bit";
    case tpdu::Alphabet::kUcs2: return "ucs2";
  }
  return "gsm7";
}

namespace {

// A JSON string literal of UTF-8 text.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters below. As unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// What the user data says, decoded for people: the text of a 7-bit or UCS-2
// body, or nothing (then the body is data).
struct Body {
  const char* alphabet;
  std::optional<std::string> text;
};

// The data coding scheme decides the unit of the body. Text is left empty for octet bodies and for
// septets that cannot be unpacked; both callers then write the body as hex data.
Body DescribeBody(const tpdu::Submit& submit) {
  const tpdu::DataCoding coding = tpdu::DecodeDataCoding(submit.dataCodingScheme);
  Body body{AlphabetName(coding.alphabet), std::nullopt};
  const tpdu::UserData& data = submit.userData;
  switch (tpdu::BodyUnitOf(coding)) {
    case tpdu::BodyUnit::kSeptet: {
      std::optional<std::vector<std::uint8_t>> septets = tpdu::UnpackSeptets(data.body, data.bodyLength);
      if (septets) body.text = platform::Utf16ToUtf8(gsm7::SeptetsToText(*septets));
      break;
    }
    case tpdu::BodyUnit::kUcs2Character: {
      std::u16string units;
      // Takes two octets at a time, high octet first, so 0x00 0x41 becomes 'A'. The bound i + 1
      // keeps the read inside the body: five octets give two units.
      for (std::size_t i = 0; i + 1 < data.body.size(); i += 2) {
        units.push_back(static_cast<char16_t>(coding::DecodeFixed16BE(&data.body[i])));
      }
      body.text = platform::Utf16ToUtf8(units);
      break;
    }
    case tpdu::BodyUnit::kOctet: break;
  }
  return body;
}

// A flat JSON object: each member's value, strings unescaped, anything else
// as its raw token. std::nullopt on anything but an object of scalars.
class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string_view text) : m_text(text) {}

  // Accepts one object and nothing but blanks after it. Nested objects and arrays fail because
  // Token does not take '{' or '[' and so finds an empty value.
  std::optional<std::map<std::string, std::string>> Read() {
    std::map<std::string, std::string> members;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (Take('}')) return End() ? std::optional(members) : std::nullopt;
    for (;;) {
      std::string key, value;
      SkipSpace();
      if (!String(&key)) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      if (!(Peek() == '"' ? String(&value) : Token(&value))) return std::nullopt;
      // If a key comes twice, the later value wins.
      members[key] = value;
      SkipSpace();
      if (Take('}')) return End() ? std::optional(members) : std::nullopt;
      if (!Take(',')) return std::nullopt;
    }
  }

 private:
  // Gives '\0' at the end of the text. Read then tries Token, which finds nothing and fails, so a
  // cut-off line is refused.
  char Peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  bool Take(char c) {
    if (m_pos >= m_text.size() || m_text[m_pos] != c) return false;
    ++m_pos;
    return true;
  }
  void SkipSpace() {
    // A newline is not skipped, so the line must be passed without the one that ends it.
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r')) {
      ++m_pos;
    }
  }
  bool End() {
    SkipSpace();
    return m_pos == m_text.size();
  }
  // A number, true, false or null: letters, digits and the signs of a number.
  bool Token(std::string* value) {
    // Takes the longest run of such characters, so -12.5e3 is one token. It is kept as text and
    // not converted.
    const std::size_t start = m_pos;
    while (m_pos < m_text.size() &&
           (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || std::strchr("+-.", m_text[m_pos]) != nullptr)) {
      ++m_pos;
    }
    *value = std::string(m_text.substr(start, m_pos - start));
    return !value->empty();
  }
  bool String(std::string* value) {
    if (!Take('"')) return false;
    std::u16string escaped;  // \u escapes, joined so that surrogate pairs combine
    auto flush = [&] {
      *value += platform::Utf16ToUtf8(escaped);
      escaped.clear();
    };
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos++];
      if (c == '"') {
        // An escape may be the last thing before the quote, so units still held must be written
        // out before returning.
        flush();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        // Held units come before this character in the text, so they go out first to keep the
        // order.
        flush();
        *value += c;
        continue;
      }
      if (m_pos >= m_text.size()) return false;
      const char e = m_text[m_pos++];
      if (e == 'u') {
        // All four digits must be there before the loop reads them, since it does not check the
        // bounds itself.
        if (m_pos + 4 > m_text.size()) return false;
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
          const char h = m_text[m_pos++];
          const int digit = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                            : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                                        : -1;
          if (digit < 0) return false;
          unit = unit * 16 + static_cast<unsigned>(digit);
        }
        escaped.push_back(static_cast<char16_t>(unit));
        continue;
      }
      flush();
      switch (e) {
        case '"': *value += '"'; break;
        case '\\': *value += '\\'; break;
        case '/': *value += '/'; break;
        case 'b': *value += '\b'; break;
        case 'f': *value += '\f'; break;
        case 'n': *value += '\n'; break;
        case 'r': *value += '\r'; break;
        case 't': *value += '\t'; break;
        // An unknown escape makes the literal fail, and with it the whole line.
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The member that carries a result's value: "error" for a failed send,
// "code" for a refused one, null for the others.
const char* ValueName(const SendResult& result) {
  if (result.what == SendResult::What::kFailed) return "error";
  if (result.what == SendResult::What::kRefused) return "code";
  return nullptr;
}

// Fixed at ten characters, so 255 gives 0x000000FF; this is also the longest form ParseHex32
// accepts.
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// "0x" and 1 to 8 hex digits.
bool ParseHex32(const std::string& text, std::uint32_t* pValue) {
  // At most ten characters means at most eight digits of four bits, so the sum below cannot
  // overflow 32 bits.
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') return false;
  std::uint32_t value = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    // For 0x1F the value goes from 1 to 1 * 16 + 15 = 31. The digit was checked just before, so
    // stoul has no reason to throw.
    value = value * 16 + static_cast<std::uint32_t>(std::stoul(text.substr(i, 1), nullptr, 16));
  }
  *pValue = value;
  return true;
}

// The record's result; a record without one was taken.
std::optional<SendResult> ReadResult(const std::map<std::string, std::string>& members, std::string* pProblem) {
  SendResult result;
  auto word = members.find("result");
  if (word == members.end()) return result;
  bool bKnown = false;
  for (SendResult::What what :
       {SendResult::What::kOk, SendResult::What::kFailed, SendResult::What::kRefused, SendResult::What::kUnanswered}) {
    // Compares with the words that Word() gives, the same ones FormatOutboxLine writes, so reading
    // and writing cannot drift apart.
    if (word->second == SendResult{what}.Word()) {
      result.what = what;
      bKnown = true;
    }
  }
  if (!bKnown) {
    *pProblem = "unknown \"result\" '" + word->second + "'";
    return std::nullopt;
  }
  // ValueName also picks the member name when a line is written. Failed and refused records must
  // carry their value; for the other results such a member is ignored.
  if (const char* name = ValueName(result)) {
    auto value = members.find(name);
    if (value == members.end() || !ParseHex32(value->second, &result.value)) {
      *pProblem = "a \"" + word->second + "\" record needs \"" + name + "\":\"0x...\"";
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace

// An alphanumeric address has its text in septets, which need the GSM alphabet. Others are digits,
// with a plus sign in front for an international number.
std::string AddressText(const tpdu::Address& address) {
  if (address.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric) {
    return platform::Utf16ToUtf8(gsm7::SeptetsToText(address.septets));
  }
  return (address.typeOfNumber == tpdu::TypeOfNumber::kInternational ? "+" : "") + address.digits;
}

std::string IsoUtcTime(std::int64_t unixSeconds) {
  const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  char text[32] = "";
  // A time that gmtime_r cannot represent leaves the text empty. Zero seconds gives
  // 1970-01-01T00:00:00Z, which fits the buffer with room to spare.
  if (gmtime_r(&seconds, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

const char* SendResult::Word() const {
  switch (what) {
    case What::kOk: return "ok";
    case What::kFailed: return "failed";
    case What::kRefused: return "refused";
    case What::kUnanswered: return "unanswered";
  }
  return "ok";
}

// Builds one flat object without a newline, which AppendLine adds. The decoded members are for
// people to read; ParseOutboxLine rebuilds the message from \"pdu\" and takes just the time and
// the result from the others.
std::string FormatOutboxLine(const tpdu::Submit& submit, coding::ByteView pdu, std::int64_t unixSeconds,
                             const SendResult& result) {
  const Body body = DescribeBody(submit);
  const tpdu::UserData& data = submit.userData;
  std::string line = "{\"time\":" + Quoted(IsoUtcTime(unixSeconds));
  line += ",\"mr\":" + std::to_string(submit.messageReference);
  line += ",\"to\":" + Quoted(AddressText(submit.destinationAddress));
  line += ",\"type\":" + Quoted(TypeOfNumberName(submit.destinationAddress.typeOfNumber));
  line += ",\"pid\":" + std::to_string(submit.protocolIdentifier);
  line += ",\"dcs\":" + std::to_string(submit.dataCodingScheme);
  line += ",\"alphabet\":" + Quoted(body.alphabet);
  // Present in every record; a message without a user data header has an empty string here.
  line += ",\"udh\":" + Quoted(data.header ? tpdu::FormatHex(*data.header) : "");
  // Exactly one of the two members is written, so a reader can tell text from data by the member's
  // name.
  line += body.text ? ",\"text\":" + Quoted(*body.text) : ",\"data\":" + Quoted(tpdu::FormatHex(data.body));
  line += ",\"pdu\":" + Quoted(tpdu::FormatHex(pdu));
  line += ",\"result\":" + Quoted(result.Word());
  // Written for failed and refused sends, in the form ReadResult demands when it reads the line
  // back.
  if (const char* name = ValueName(result)) line += ",\"" + std::string(name) + "\":" + Quoted(Hex32(result.value));
  return line + "}";
}

// The short form for people: header, result and value appear only when there is something to say.
// The text goes through Quoted, so line breaks in a message cannot split the summary.
std::string SummaryLine(const tpdu::Submit& submit, std::string_view time, const SendResult& result) {
  const Body body = DescribeBody(submit);
  const tpdu::UserData& data = submit.userData;
  std::string line(time);
  line += " mr=" + std::to_string(submit.messageReference);
  line += " to=" + AddressText(submit.destinationAddress);
  line += std::string(" ") + body.alphabet;
  if (data.header) line += " udh=" + tpdu::FormatHex(*data.header);
  line += body.text ? " text=" + Quoted(*body.text) : " data=" + tpdu::FormatHex(data.body);
  // A taken message needs no result word. Others get theirs in capitals, such as FAILED with
  // error=0x... behind it, so that they stand out.
  if (result.Taken()) return line;
  std::string word = result.Word();
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  line += " " + word;
  if (const char* name = ValueName(result)) line += " " + std::string(name) + "=" + Hex32(result.value);
  return line;
}

// Fails with one problem text at the first step that does not fit: the JSON, the two required
// members, the hex, the message, then the result. Members it does not know are ignored.
std::optional<OutboxEntry> ParseOutboxLine(std::string_view line, std::string* pProblem) {
  std::optional<std::map<std::string, std::string>> members = FlatJsonReader(line).Read();
  if (!members) {
    *pProblem = "not a JSON object";
    return std::nullopt;
  }
  auto time = members->find("time");
  auto pdu = members->find("pdu");
  if (time == members->end() || pdu == members->end()) {
    *pProblem = "no \"time\" or no \"pdu\"";
    return std::nullopt;
  }
  tpdu::Result<coding::Bytes> bytes = tpdu::ParseHex(pdu->second);
  if (!bytes) {
    *pProblem = bytes.error().Message();
    return std::nullopt;
  }
  // The PDU is decoded afresh, so the entry follows its octets even if \"text\" or \"to\" in the
  // same line say something else.
  tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(*bytes);
  if (!submit) {
    *pProblem = submit.error().Message();
    return std::nullopt;
  }
  std::optional<SendResult> result = ReadResult(*members, pProblem);
  if (!result) return std::nullopt;
  return OutboxEntry{time->second, std::move(submit).value(), *result};
}

// Opens the file anew for each line and creates it when missing. O_APPEND puts each write at the
// end of the file, and O_NOFOLLOW refuses a link as the last path component.
bool AppendLine(const std::string& path, const std::string& line, std::string* pProblem) {
  // Without blocking, and only into a regular file: a FIFO in its place must
  // not stop the network.
  const platform::UniqueFd file = platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  // A FIFO without a reader already fails in the open, because of O_NONBLOCK; one with a reader
  // opens and is turned away here. A failed open skips this test, so that the next one reports its
  // errno.
  if (file.Valid() && (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    *pProblem = "not a regular file";
    return false;
  }
  // Joined with its newline first, so that both are handed to WriteAll as one buffer.
  const std::string record = line + "\n";
  if (!file.Valid() || !platform::WriteAll(file.Get(), record.data(), record.size())) {
    *pProblem = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace simnet
