// The AT reader and its helpers (see AtModem.h).
#include "network/AtModem.h"

#include <algorithm>
#include <cctype>

#include "platform/tpdu.h"

namespace modem {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// The prefix of a result line: the text before its colon ("+CMT" of
// "+CMT: ,23"), or the whole line when it has none.
std::string LinePrefix(std::string_view line) {
  const std::size_t colon = line.find(':');
  return Upper(Trim(line.substr(0, colon)));
}

// Unsolicited result codes a modem may send at any time.
bool IsUnsolicitedPrefix(const std::string& prefix) {
  static const char* const kKnown[] = {"+CMT",  "+CMTI",  "+CDS",   "+CDSI", "+CBM",  "+CBMI", "RING",  "+CRING",
                                       "+CREG", "+CGREG", "+CEREG", "+CUSD", "+CLIP", "+CIEV", "+CSQN", "NO CARRIER"};
  for (const char* known : kKnown) {
    if (prefix == known) return true;
  }
  return !prefix.empty() && prefix[0] == '^';  // vendor lines
}

bool ParseInt(std::string_view text, int* pValue) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty() || trimmed.size() > 9) return false;
  int value = 0;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *pValue = value;
  return true;
}

}  // namespace

// ---- the reader ------------------------------------------------------------

void AtReader::Begin(std::string command, bool expectsPrompt) {
  m_inFlight = true;
  m_expectsPrompt = expectsPrompt;
  m_promptSeen = false;
  m_prefix = ResponsePrefix(command);
  m_command = Upper(Trim(command));
  m_body.clear();
  m_response = Response{};
  m_responsePduNext = false;
}

void AtReader::BodySent(std::string pduHex) { m_body = Upper(std::move(pduHex)); }

void AtReader::Abort() {
  m_inFlight = false;
  m_responsePduNext = false;
  m_response = Response{};
}

void AtReader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      if (!m_partial.empty()) Line(std::move(m_partial));
      m_partial.clear();
      m_overflow = false;
      continue;
    }
    if (m_overflow) continue;
    if (m_partial.size() >= kMaxLineLength) {
      m_overflow = true;  // the rest of this line is dropped
      continue;
    }
    m_partial.push_back(c);
    // The prompt ends no line: "> " (some modems send ">" alone).
    if (AwaitingPrompt() && (m_partial == ">" || m_partial == "> ")) {
      if (m_partial == ">") continue;  // take the blank with it when it comes
      m_partial.clear();
      m_promptSeen = true;
      if (m_trace.size() < kMaxResponseLines) m_trace.push_back("> ");
      m_events.push_back(Event{Event::Type::kPrompt, {}, {}});
    }
  }
  // A lone ">" that no blank follows in this piece is the prompt as well.
  if (AwaitingPrompt() && m_partial == ">") {
    m_partial.clear();
    m_promptSeen = true;
    if (m_trace.size() < kMaxResponseLines) m_trace.push_back("> ");
    m_events.push_back(Event{Event::Type::kPrompt, {}, {}});
  }
}

std::vector<std::string> AtReader::TakeTrace() {
  std::vector<std::string> trace;
  trace.swap(m_trace);
  return trace;
}

std::optional<Event> AtReader::Next() {
  if (m_events.empty()) return std::nullopt;
  Event event = std::move(m_events.front());
  m_events.pop_front();
  return event;
}

bool AtReader::IsEcho(const std::string& line) const {
  const std::string upper = Upper(Trim(line));
  if (upper == m_command) return true;
  if (m_body.empty()) return false;
  std::string body = upper;
  if (!body.empty() && body.back() == '\x1A') body.pop_back();
  if (body.rfind("> ", 0) == 0) body.erase(0, 2);
  return body == m_body;
}

void AtReader::Unsol(Unsolicited unsolicited) {
  m_events.push_back(Event{Event::Type::kUnsolicited, std::move(unsolicited), {}});
}

void AtReader::Finish(Final final, int code) {
  m_response.final = final;
  m_response.code = code;
  m_inFlight = false;
  m_responsePduNext = false;
  m_events.push_back(Event{Event::Type::kDone, {}, std::move(m_response)});
  m_response = Response{};
}

void AtReader::Line(std::string line) {
  if (m_trace.size() < kMaxResponseLines) m_trace.push_back(line);
  // A line that should carry a PDU and does.
  if (m_unsolicitedPduNext) {
    Unsolicited pending = std::move(*m_unsolicitedPduNext);
    m_unsolicitedPduNext.reset();
    if (IsHexLine(Trim(line))) {
      pending.pdu = Upper(Trim(line));
      Unsol(std::move(pending));
      return;
    }
    pending.kind = Unsolicited::Kind::kOther;  // its PDU never came: a line of its own
    Unsol(std::move(pending));
  }
  if (m_inFlight && m_responsePduNext) {
    m_responsePduNext = false;
    if (IsHexLine(Trim(line))) {
      if (m_response.lines.size() < kMaxResponseLines) m_response.lines.push_back(Upper(Trim(line)));
      return;
    }
  }
  const std::string upper = Upper(Trim(line));
  if (upper.empty()) return;
  if (m_inFlight) {
    int code = -1;
    if (upper == "OK") return Finish(Final::kOk, -1);
    if (upper == "ERROR") return Finish(Final::kError, -1);
    if (upper.rfind("+CMS ERROR:", 0) == 0) {
      if (!ParseInt(upper.substr(11), &code)) code = -1;
      return Finish(Final::kCmsError, code);
    }
    if (upper.rfind("+CME ERROR:", 0) == 0) {
      if (!ParseInt(upper.substr(11), &code)) code = -1;
      return Finish(Final::kCmeError, code);
    }
    if (IsEcho(line)) return;
  }
  const std::string prefix = LinePrefix(upper);
  const bool bResponse = m_inFlight && !m_prefix.empty() && prefix == m_prefix && !IsUnsolicitedPrefix(prefix);
  // +CREG: answers AT+CREG? but is also unsolicited; a line of the command's
  // own prefix belongs to its response.
  const bool bOwn = m_inFlight && !m_prefix.empty() && prefix == m_prefix;
  if (bResponse || (bOwn && upper.find(':') != std::string::npos)) {
    if (m_response.lines.size() < kMaxResponseLines) m_response.lines.push_back(Trim(line));
    m_responsePduNext = prefix == "+CMGR" || prefix == "+CMGL";
    return;
  }
  if (m_inFlight && !IsUnsolicitedPrefix(prefix) && (prefix.empty() || prefix[0] != '+')) {
    // A plain information line (AT+CGMI's answer, say).
    if (m_response.lines.size() < kMaxResponseLines) m_response.lines.push_back(Trim(line));
    return;
  }
  Unsolicited unsolicited;
  unsolicited.line = Trim(line);
  if (prefix == "+CMT" || prefix == "+CDS") {
    unsolicited.kind = prefix == "+CMT" ? Unsolicited::Kind::kCmt : Unsolicited::Kind::kCds;
    m_unsolicitedPduNext = std::move(unsolicited);
    return;
  }
  if (prefix == "+CMTI" || prefix == "+CDSI") {
    unsolicited.kind = prefix == "+CMTI" ? Unsolicited::Kind::kCmti : Unsolicited::Kind::kCdsi;
    const std::string rest = Trim(std::string_view(unsolicited.line).substr(unsolicited.line.find(':') + 1));
    const std::size_t comma = rest.rfind(',');
    if (comma != std::string::npos) {
      std::string memory = Trim(std::string_view(rest).substr(0, comma));
      memory.erase(std::remove(memory.begin(), memory.end(), '"'), memory.end());
      unsolicited.memory = memory;
      if (!ParseInt(std::string_view(rest).substr(comma + 1), &unsolicited.index)) unsolicited.index = -1;
    }
  }
  Unsol(std::move(unsolicited));
}

// ---- helpers ----------------------------------------------------------------

std::string ResponsePrefix(std::string_view command) {
  const std::string upper = Upper(Trim(command));
  if (upper.size() < 3 || upper.rfind("AT", 0) != 0 || (upper[2] != '+' && upper[2] != '^')) return "";
  const std::size_t end = upper.find_first_of("=?", 2);
  return upper.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

bool IsHexLine(std::string_view line) {
  if (line.empty() || line.size() % 2 != 0) return false;
  return std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<coding::Bytes> SplitSmsc(coding::ByteView pdu) {
  if (pdu.empty()) return std::nullopt;
  const std::size_t skip = 1 + static_cast<std::size_t>(pdu[0]);
  if (skip >= pdu.size()) return std::nullopt;
  return coding::Bytes(pdu.begin() + static_cast<std::ptrdiff_t>(skip), pdu.end());
}

std::string SubmitPdu(coding::ByteView tpdu) { return "00" + tpdu::FormatHex(tpdu); }

std::vector<std::vector<std::string>> ParseLists(std::string_view text) {
  std::vector<std::vector<std::string>> lists;
  std::size_t i = 0;
  while ((i = text.find('(', i)) != std::string_view::npos) {
    const std::size_t close = text.find(')', i);
    if (close == std::string_view::npos) break;
    std::vector<std::string> items;
    std::string_view inside = text.substr(i + 1, close - i - 1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = inside.find(',', start);
      std::string item = Trim(inside.substr(start, comma == std::string_view::npos ? comma : comma - start));
      item.erase(std::remove(item.begin(), item.end(), '"'), item.end());
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    lists.push_back(std::move(items));
    i = close + 1;
  }
  return lists;
}

bool Offers(const std::vector<std::string>& items, int value) {
  for (const std::string& item : items) {
    const std::size_t dash = item.find('-');
    int low = 0, high = 0;
    if (dash == std::string::npos) {
      if (ParseInt(item, &low) && low == value) return true;
    } else if (ParseInt(item.substr(0, dash), &low) && ParseInt(item.substr(dash + 1), &high) && low <= value &&
               value <= high) {
      return true;
    }
  }
  return false;
}

std::string ChooseStorage(std::string_view cpmsTestLine) {
  const std::size_t colon = cpmsTestLine.find(':');
  std::string chosen;
  for (const std::vector<std::string>& list :
       ParseLists(cpmsTestLine.substr(colon == std::string_view::npos ? 0 : colon + 1))) {
    if (list.empty()) break;
    const bool bSim = std::find(list.begin(), list.end(), "SM") != list.end();
    if (!chosen.empty()) chosen += ",";
    chosen += "\"" + (bSim ? std::string("SM") : list.front()) + "\"";
  }
  return chosen;
}

std::string Indications::Arguments() const {
  return std::to_string(mode) + "," + std::to_string(mt) + "," + std::to_string(bm) + "," + std::to_string(ds) + "," +
         std::to_string(bfr);
}

std::optional<Indications> ChooseIndications(std::string_view cnmiTestLine, bool wantCmt) {
  const std::size_t colon = cnmiTestLine.find(':');
  const std::vector<std::vector<std::string>> lists = ParseLists(
      cnmiTestLine.substr(colon == std::string_view::npos ? 0 : colon + 1));
  if (lists.size() < 2) return std::nullopt;
  Indications chosen;
  chosen.mode = Offers(lists[0], 2) ? 2 : Offers(lists[0], 1) ? 1 : -1;
  chosen.mt = wantCmt && Offers(lists[1], 2) ? 2 : Offers(lists[1], 1) ? 1 : -1;
  if (chosen.mode < 0 || chosen.mt < 0) return std::nullopt;
  chosen.bm = 0;
  chosen.ds = 0;
  chosen.bfr = lists.size() > 4 && !Offers(lists[4], 0) && Offers(lists[4], 1) ? 1 : 0;
  return chosen;
}

std::vector<int> Integers(std::string_view line) {
  const std::size_t colon = line.find(':');
  std::vector<int> values;
  if (colon == std::string_view::npos) return values;
  std::string_view rest = line.substr(colon + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = rest.find(',', start);
    int value = 0;
    if (ParseInt(rest.substr(start, comma == std::string_view::npos ? comma : comma - start), &value)) {
      values.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

std::uint32_t CmsErrorWord(int n) {
  switch (n) {
    case 38: return 0x81000447u;  // network out of order: RIL_E_NETWKOUTOFORDER
    case 41:                      // temporary failure
    case 42:                      // congestion
    case 47:                      // resources unavailable
      return 0x81000448u;         // RIL_E_NETWKTEMPFAILURE
    case 22: return 0x81000449u;  // memory capacity exceeded: RIL_E_MEMORYCAPACITYEXCEEDED
    default: break;
  }
  if (n < 0 || n > 0xFFFD) return kPlainErrorWord;
  return kCmsErrorBase + static_cast<std::uint32_t>(n);
}

int CmsCauseOf(std::uint32_t word) {
  switch (word) {
    case 0x81000447u: return 38;
    case 0x81000448u: return 41;
    case 0x81000449u: return 22;
    default: break;
  }
  if (word >= kCmsErrorBase && word <= kCmsErrorBase + 0xFFFD) return static_cast<int>(word - kCmsErrorBase);
  return 500;
}

}  // namespace modem
