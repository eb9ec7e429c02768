// The simulated modem (see ModemSimulator.h).
#include "network/ModemSimulator.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "network/AtModem.h"
#include "network/SimNetwork.h"
#include "platform/tpdu.h"

namespace simnet {
namespace {

constexpr std::size_t kMaxCommand = 1024;
// Feed keeps one character more than this, so a PDU of 601 or more digits reaches Body with a size
// of 601 and is refused there, rather than cut to a length that might still decode.
constexpr std::size_t kMaxBodyHex = 600;
// Both the limit FlushWaiting checks before storing and the total that AT+CPMS reports.
constexpr int kCapacity = 10;
// The service centre the modem names, as the SMSC prefix of a received PDU.
constexpr const char* kSmscPrefix = "07915155550500F0";  // +15555550000

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Six digits at most keep std::stoi from overflowing. A number above `high` is still written to
// *pValue, so the result is of use only when this returns true.
bool ParseCount(const std::string& text, int high, int* pValue) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *pValue = std::stoi(text);
  return *pValue <= high;
}

}  // namespace

// Splits at the first space: "cms-error 3" gives the name "cms-error" and the value "3". Quirks
// add up over calls until "clear" resets them. A count out of range fails its branch and ends in
// the last one, which reports the whole text as unknown and leaves *pQuirks as it was.
bool ApplyQuirk(const std::string& text, ModemQuirks* pQuirks, std::string* pProblem) {
  const std::size_t space = text.find(' ');
  const std::string name = text.substr(0, space);
  const std::string value = space == std::string::npos ? "" : text.substr(space + 1);
  int n = 0;
  if (name == "echo" && value.empty()) {
    pQuirks->echo = true;
  } else if (name == "cmti-only" && value.empty()) {
    pQuirks->cmtiOnly = true;
  } else if (name == "cms-error" && ParseCount(value, 1000, &n)) {
    pQuirks->cmsErrorSends = n;
  } else if (name == "slow-prompt" && ParseCount(value, 600000, &n)) {
    pQuirks->slowPromptMs = n;
  } else if (name == "unsolicited-inside" && value.empty()) {
    pQuirks->unsolicitedInside = true;
  } else if (name == "storage-full" && value.empty()) {
    pQuirks->storageFull = true;
  } else if (name == "no-cnma" && value.empty()) {
    pQuirks->noCnma = true;
  } else if (name == "clear" && value.empty()) {
    *pQuirks = ModemQuirks{};
  } else {
    *pProblem = "unknown quirk '" + text +
                "' (echo, cmti-only, cms-error N, slow-prompt MS, unsolicited-inside, storage-full, no-cnma, clear)";
    return false;
  }
  return true;
}

ModemSimulator::ModemSimulator(std::string number) : m_number(std::move(number)) {}

// Storage, the waiting queue, the message reference and the quirks outlive the port; what is reset
// here is the state of the line and the settings the terminal made.
void ModemSimulator::Unplugged() {
  // Goes to the front because it was indicated before the messages still waiting. It keeps its
  // delivery id, so the answer is given later, by whichever of Store, Indicate or AT+CNMA settles
  // it.
  if (m_unacked) m_waiting.push_front(std::move(*m_unacked));
  m_unacked.reset();
  m_line.clear();
  m_bBody = false;
  if (m_bSubmitWaiting) ++m_staleAnswers;  // its answer has no port to go to
  m_bSubmitWaiting = false;
  m_bEcho = true;
  m_bAcks = false;
  m_mt = 0;
}

// Runs one character at a time because a single write may hold both a command line and the PDU
// after it: AT+CMGS sets m_bBody, and the characters that follow go to the body until Ctrl-Z or
// ESC.
std::vector<ModemSimulator::Output> ModemSimulator::Feed(std::string_view bytes) {
  std::vector<Output> out;
  for (char c : bytes) {
    if (m_bBody) {
      if (m_bEcho || m_quirks.echo) out.push_back({0, std::string(1, c)});
      if (c == '\x1A') {
        Body(&out);
      } else if (c == '\x1B') {
        m_bBody = false;  // aborted: nothing is sent
      } else if (m_body.size() < kMaxBodyHex + 1) {
        m_body.push_back(c);
      }
      // Skips the line handling below, where a CR would run a command and an LF would be dropped.
      continue;
    }
    if (c == '\n') continue;
    if (m_bEcho || m_quirks.echo) out.push_back({0, std::string(1, c)});
    if (c == '\r') {
      std::string line;
      // Empties m_line before the command runs, so the next line starts afresh.
      line.swap(m_line);
      if (!line.empty()) Command(line, &out);
    } else if (c != '\x1B' && m_line.size() < kMaxCommand) {
      m_line.push_back(c);
    }
  }
  // Pieces without a delay go out together.
  std::vector<Output> merged;
  // A piece without a delay joins the one before it even when that one is delayed, which keeps the
  // order of the bytes: with a prompt delayed by 500 ms, whatever follows it in this call waits
  // the 500 ms too.
  for (Output& piece : out) {
    if (!merged.empty() && piece.delayMs == 0) {
      merged.back().bytes += piece.bytes;
    } else {
      merged.push_back(std::move(piece));
    }
  }
  return merged;
}

void ModemSimulator::Respond(const std::string& prefix, std::vector<std::string> lines, const std::string& final,
                             std::vector<Output>* pOut) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += "\r\n" + lines[i] + "\r\n";
    // Falls after the first line, so in an AT+CMGR or AT+CMGL answer it stands between the header
    // and its PDU. A response with no information lines gets none, and +CREG is left out because
    // there the extra line would look like the answer itself.
    if (i == 0 && m_quirks.unsolicitedInside && prefix != "+CREG") text += "\r\n+CREG: 1\r\n";
  }
  text += "\r\n" + final + "\r\n";
  pOut->push_back({0, text});
}

// The lengths in +CMT, +CMGR and +CMGL count the TPDU alone, without the 8 octets of the prefix
// put before it here.
std::string ModemSimulator::PduText(const coding::Bytes& tpdu) const { return kSmscPrefix + tpdu::FormatHex(tpdu); }

void ModemSimulator::Command(const std::string& line, std::vector<Output>* pOut) {
  const std::string upper = Upper(line);
  // AT+CMGS is not split, since its prompt has to end the exchange until the PDU has come.
  if (upper.rfind("AT", 0) != 0 || upper.find(';') == std::string::npos || upper.rfind("AT+CMGS", 0) == 0) {
    return OneCommand(line, pOut);
  }
  const std::string finalOk = "\r\nOK\r\n";
  // Each part gets its own "AT" again: "ATE0;+CSQ" runs as ATE0 and AT+CSQ. The bound is <= so
  // that a trailing semicolon still runs a bare "AT", whose OK closes the answer: in "AT+CSQ;" the
  // second part starts at 7, the line's size.
  for (std::size_t start = 2; start <= line.size();) {
    std::size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    std::vector<Output> part;
    OneCommand("AT" + line.substr(start, end - start), &part);
    const bool bLast = end == line.size();
    const bool bOk = !part.empty() && part.back().bytes.size() >= finalOk.size() &&
                     part.back().bytes.compare(part.back().bytes.size() - finalOk.size(), finalOk.size(), finalOk) == 0;
    // Drops the OK of a part that others follow, so that the chain ends in a single final result.
    if (bOk && !bLast) part.back().bytes.erase(part.back().bytes.size() - finalOk.size());
    for (Output& piece : part) pOut->push_back(std::move(piece));
    if (!bOk || bLast) return;
    start = end + 1;
  }
}

void ModemSimulator::OneCommand(const std::string& line, std::vector<Output>* pOut) {
  const std::string command = Upper(line);
  const std::string prefix = modem::ResponsePrefix(command);
  // What follows the prefix, "=3" for AT+CMGR=3; the handlers below skip the "=" with substr(1).
  const std::string args = command.size() > 2 + prefix.size() ? command.substr(2 + prefix.size()) : "";
  auto ok = [&](std::vector<std::string> lines = {}) { Respond(prefix, std::move(lines), "OK", pOut); };
  auto cms = [&](int n) { Respond(prefix, {}, "+CMS ERROR: " + std::to_string(n), pOut); };
  int n = 0;
  if (command == "AT" || command == "AT+CMEE=1" || command == "AT+CMGF=0") return ok();
  if (command == "ATE0" || command == "ATE1") {
    m_bEcho = command == "ATE1";
    return ok();
  }
  if (command == "AT+CPIN?") return ok({"+CPIN: READY"});
  if (command == "AT+CSMS=1" || command == "AT+CSMS=0") {
    if (command == "AT+CSMS=1" && m_quirks.noCnma) return cms(303);
    m_bAcks = command == "AT+CSMS=1";
    return ok({m_bAcks ? "+CSMS: 1,1,1" : "+CSMS: 0,1,1"});
  }
  // Has to come before the +CPMS prefix test, which would answer this query with the storage
  // counts.
  if (command == "AT+CPMS=?") return ok({"+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")"});
  if (prefix == "+CPMS") {
    // With three messages stored, setting the storage answers "+CPMS: 3,10,3,10,3,10"; the
    // AT+CPMS? form puts "SM" before each pair.
    std::string used = std::to_string(m_storage.size()) + "," + std::to_string(kCapacity);
    if (command == "AT+CPMS?") used = "\"SM\"," + used;
    return ok({"+CPMS: " + used + "," + used + "," + used});
  }
  if (command == "AT+CSQ") return ok({"+CSQ: 20,99"});
  if (command == "AT+CGSN") return ok({"490154203237518"});
  if (command == "AT+CIMI") return ok({"310150123456789"});
  if (prefix == "+CREG" && (command == "AT+CREG=0" || command == "AT+CREG=1" || command == "AT+CREG=2")) return ok();
  if (command == "AT+CNMI=?")
    return ok({m_quirks.cmtiOnly ? "+CNMI: (0-2),(0,1),(0),(0),(0,1)" : "+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"});
  if (command == "AT+CNMI?") return ok({"+CNMI: 2," + std::to_string(m_mt) + ",0,0,0"});
  if (prefix == "+CNMI" && args.size() >= 4 && args[0] == '=') {
    // Takes the second parameter by position, which relies on a one-digit first one: in
    // "=2,1,0,0,0" args[3] is '1'. A refused value leaves the earlier setting in force.
    const int mt = args[3] - '0';
    if (mt < 0 || mt > 3 || (mt >= 2 && m_quirks.cmtiOnly)) return cms(303);
    m_mt = mt;
    // The message goes back to the head of the queue so that FlushWaiting routes it by the new
    // setting: indicated again as +CMT, or stored.
    if (m_unacked) m_waiting.push_front(std::move(*m_unacked));
    m_unacked.reset();
    // The OK goes out before the flush, so new indications follow the final result instead of
    // landing inside the response.
    ok();
    return FlushWaiting(pOut);
  }
  if (command == "AT+CSCA?") return ok({"+CSCA: \"+15555550000\",145"});
  if (command == "AT+CNUM") return ok({"+CNUM: \"\",\"" + m_number + "\"," + (m_number[0] == '+' ? "145" : "129")});
  if (command == "AT+CREG?") return ok({"+CREG: 0,1"});
  if (command == "AT+CMGL=4" || command == "AT+CMGL=0") {
    std::vector<std::string> lines;
    for (auto& [index, message] : m_storage) {
      if (command == "AT+CMGL=0" && message.stat != 0) continue;
      lines.push_back("+CMGL: " + std::to_string(index) + "," + std::to_string(message.stat) + ",," +
                      std::to_string(message.tpdu.size()));
      lines.push_back(PduText(message.tpdu));
      // Listing marks a message read after its old status was written to the header, so a later
      // AT+CMGL=0 passes over it while AT+CMGL=4 still lists it.
      message.stat = 1;
    }
    return ok(std::move(lines));
  }
  if (prefix == "+CMGR" && args.size() > 1 && ParseCount(args.substr(1), 1000, &n)) {
    auto it = m_storage.find(n);
    if (it == m_storage.end()) return cms(321);
    const std::string head = "+CMGR: " + std::to_string(it->second.stat) + ",," +
                             std::to_string(it->second.tpdu.size());
    it->second.stat = 1;
    return ok({head, PduText(it->second.tpdu)});
  }
  if (prefix == "+CMGD" && args.size() > 1 && ParseCount(args.substr(1), 1000, &n)) {
    if (m_storage.erase(n) == 0) return cms(321);
    ok();
    // The freed slot may let a waiting message in, whose +CMTI then follows the OK.
    return FlushWaiting(pOut);
  }
  if (prefix == "+CNMA") {
    if (m_quirks.noCnma) return Respond(prefix, {}, "ERROR", pOut);
    // Without AT+CSMS=1, or with no +CMT outstanding, there is nothing to acknowledge.
    if (!m_unacked || !m_bAcks) return cms(340);
    // AT+CNMA=2 (a length and PDU may follow) refuses it: the network keeps it.
    Answered(*m_unacked, args != "=2" && args.rfind("=2,", 0) != 0);
    m_unacked.reset();
    ok();
    return FlushWaiting(pOut);
  }
  if (prefix == "+CMGS" && args.size() > 1 && ParseCount(args.substr(1), 255, &n) && n > 0) {
    // No final result yet: the prompt is the whole answer, and the outcome comes from Body, or
    // from SubmitAnswered when loop-back is off.
    m_bBody = true;
    m_bodyLength = static_cast<std::size_t>(n);
    m_body.clear();
    pOut->push_back({m_quirks.slowPromptMs, "\r\n> "});
    return;
  }
  Respond(prefix, {}, "ERROR", pOut);
}

void ModemSimulator::Body(std::vector<Output>* pOut) {
  m_bBody = false;
  const std::string prefix = "+CMGS";
  tpdu::Result<coding::Bytes> pdu = tpdu::ParseHex(m_body);
  std::optional<coding::Bytes> tpdu = pdu && m_body.size() <= kMaxBodyHex ? modem::SplitSmsc(*pdu) : std::nullopt;
  tpdu::Result<tpdu::Submit> submit = tpdu ? tpdu::DecodeSubmit(*tpdu) : tpdu::Result<tpdu::Submit>(tpdu::Error{});
  // The length given to AT+CMGS counts the TPDU without its service centre prefix, so it is
  // compared after SplitSmsc has taken that off.
  if (!tpdu || tpdu->size() != m_bodyLength || !submit) return Respond(prefix, {}, "+CMS ERROR: 304", pOut);
  // Counts down on well-formed PDUs alone, and a send failed here is not added to m_sent.
  if (m_quirks.cmsErrorSends > 0) {
    --m_quirks.cmsErrorSends;
    return Respond(prefix, {}, "+CMS ERROR: 500", pOut);
  }
  m_sent.push_back(*tpdu);
  if (!m_bLoopBack) {
    // The terminal gets no answer now; SubmitAnswered gives it once the network has decided.
    m_bSubmitWaiting = true;
    return;
  }
  Respond(prefix, {"+CMGS: " + std::to_string(m_reference)}, "OK", pOut);
  // The reference is one octet: 255 is followed by 0.
  m_reference = (m_reference + 1) & 0xFF;
  const std::optional<Number> own = ParseNumber(m_number);
  // The send has already been answered OK, so a message to another number, or an own number that
  // does not parse, just ends here with nothing looped back.
  if (!own || !NumberMatches(*own, submit->destinationAddress)) return;
  tpdu::Deliver deliver;
  deliver.originatingAddress.typeOfNumber = own->international ? tpdu::TypeOfNumber::kInternational
                                                               : tpdu::TypeOfNumber::kUnknown;
  deliver.originatingAddress.digits = own->digits;
  deliver.protocolIdentifier = submit->protocolIdentifier;
  deliver.dataCodingScheme = submit->dataCodingScheme;
  deliver.userData = submit->userData;
  tpdu::Result<tpdu::Timestamp> now = tpdu::TimestampFromUnixSeconds(static_cast<std::int64_t>(std::time(nullptr)));
  if (now) deliver.serviceCentreTimeStamp = *now;
  tpdu::Result<coding::Bytes> back = tpdu::EncodeDeliver(deliver);
  if (back) {
    // Comes after the +CMGS result, so the terminal sees its send finished before the new message
    // is indicated.
    for (Output& piece : Deliver(*back)) pOut->push_back(std::move(piece));
  }
}

std::vector<ModemSimulator::Output> ModemSimulator::SubmitAnswered(std::optional<int> cause) {
  std::vector<Output> out;
  // Answers carry no reference to their send, so they are matched by order: if the port goes
  // during send A and send B follows on the reopened port, the first answer is A's and is dropped,
  // and the second is B's.
  if (m_staleAnswers > 0) {
    --m_staleAnswers;
    return out;
  }
  if (!m_bSubmitWaiting) return out;
  m_bSubmitWaiting = false;
  if (cause) {
    Respond("+CMGS", {}, "+CMS ERROR: " + std::to_string(*cause), &out);
    return out;
  }
  Respond("+CMGS", {"+CMGS: " + std::to_string(m_reference)}, "OK", &out);
  m_reference = (m_reference + 1) & 0xFF;
  return out;
}

std::vector<ModemSimulator::Output> ModemSimulator::Deliver(const coding::Bytes& tpdu) {
  std::vector<Output> out;
  m_waiting.push_back(Pending{tpdu, std::nullopt});
  FlushWaiting(&out);
  return out;
}

// Decides whether the network is answered now or later. The id is cleared once answered, or Store
// or Indicate would answer the same delivery a second time.
std::vector<ModemSimulator::Output> ModemSimulator::Deliver(const coding::Bytes& tpdu, std::uint32_t deliveryId) {
  tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(tpdu);
  const bool bClass2 = deliver &&
                       tpdu::DecodeDataCoding(deliver->dataCodingScheme).messageClass == tpdu::MessageClass::kClass2;
  Pending pending{tpdu, deliveryId};
  // Only an acknowledged +CMT waits for the TE; anything else the modem holds.
  if (bClass2 || m_mt != 2 || !m_bAcks) {
    Answered(pending, true);
    pending.deliveryId.reset();
  }
  std::vector<Output> out;
  m_waiting.push_back(std::move(pending));
  FlushWaiting(&out);
  return out;
}

std::optional<std::uint64_t> ModemSimulator::AwaitedAck() const {
  // A looped-back message has no id and gives nullopt here, so the caller's time bound does not
  // apply to it; it stays outstanding until AT+CNMA, a new AT+CNMI or an unplugging.
  if (!m_unacked || !m_unacked->deliveryId) return std::nullopt;
  return m_indication;
}

std::vector<ModemSimulator::Output> ModemSimulator::AckTimedOut(std::uint64_t indication) {
  std::vector<Output> out;
  // A late timer does nothing: if it was set for indication 4 and 5 is now outstanding, or none
  // is, the values differ. Equality also means that m_unacked holds a message.
  if (AwaitedAck() != indication) return out;
  Answered(*m_unacked, false);
  m_unacked.reset();
  FlushWaiting(&out);
  return out;
}

void ModemSimulator::Answered(const Pending& pending, bool bTaken) {
  if (pending.deliveryId) m_answers.push_back(Answer{*pending.deliveryId, bTaken});
}

// Hands on messages strictly from the front, so one that cannot go yet holds back those behind it.
// It is called after each event that may unblock the head: a new delivery, AT+CNMI, AT+CMGD,
// AT+CNMA or an acknowledgement timing out.
void ModemSimulator::FlushWaiting(std::vector<Output>* pOut) {
  while (!m_waiting.empty()) {
    Pending& next = m_waiting.front();
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(next.tpdu);
    const bool bClass2 = deliver &&
                         tpdu::DecodeDataCoding(deliver->dataCodingScheme).messageClass == tpdu::MessageClass::kClass2;
    if (bClass2 || m_mt != 2) {
      // With no room the message stays queued, neither lost nor refused, until a later flush finds
      // a slot.
      if (m_quirks.storageFull || m_storage.size() >= static_cast<std::size_t>(kCapacity)) return;
      Store(next, pOut);
    } else {
      if (m_unacked) return;  // one at a time
      Indicate(std::move(next), pOut);
    }
    // Removed only now, because `next` refers to the queue's front until Store or Indicate is done
    // with it.
    m_waiting.pop_front();
  }
}

void ModemSimulator::Store(const Pending& pending, std::vector<Output>* pOut) {
  // Settles a delivery that was queued for +CMT and ended up in storage after the settings
  // changed; one already answered has no id left, and Answered ignores it.
  Answered(pending, true);
  // Takes the lowest free index, so a deleted one is used again: with 1 and 3 occupied, the next
  // message gets 2.
  int index = 1;
  while (m_storage.count(index) != 0) ++index;
  m_storage[index] = Message{0, pending.tpdu};
  if (m_mt >= 1) pOut->push_back({0, "\r\n+CMTI: \"SM\"," + std::to_string(index) + "\r\n"});
}

void ModemSimulator::Indicate(Pending pending, std::vector<Output>* pOut) {
  const coding::Bytes& tpdu = pending.tpdu;
  // The text is built before `pending` is moved below, since `tpdu` refers into it.
  pOut->push_back({0, "\r\n+CMT: ," + std::to_string(tpdu.size()) + "\r\n" + PduText(tpdu) + "\r\n"});
  if (!m_bAcks) return Answered(pending, true);  // no acknowledgement in this mode: handed on
  // A message indicated again gets a new number, so a timer set for its earlier indication no
  // longer matches.
  ++m_indication;
  m_unacked = std::move(pending);
}

}  // namespace simnet
