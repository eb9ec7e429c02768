// The AT dialect of a GSM modem in PDU mode (3GPP TS 27.007, 27.005), as
// the modem broker speaks it: the reader that turns the bytes a modem sends
// into command responses, the "> " prompt and unsolicited result codes, and
// the small pure helpers around it (the SMSC prefix of a PDU-mode PDU, the
// choice of storage and indication settings from what a modem offers, the
// error word of a +CMS ERROR).
//
// Contract:
// - Pure: no I/O, no clock, no logging. Every input is bounded: a line past
//   kMaxLineLength is cut there, a response keeps at most kMaxResponseLines
//   lines, and Next() hands out each event once.
// - At most one command is in flight. Whatever the modem sends, a command
//   begun is ended exactly once: by its final result code (OK, ERROR,
//   +CMS ERROR, +CME ERROR), or by the caller (Abort) when it gives up.
//   Unsolicited lines before, inside and after a response never end it nor
//   land in its response, echo of the command is dropped, and a line that
//   should carry a PDU but is no hex is read as a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding.h"

namespace modem {

inline constexpr std::size_t kMaxLineLength = 1024;
inline constexpr std::size_t kMaxResponseLines = 512;

// How a command ended.
enum class Final : std::uint8_t {
  kOk,
  kError,     // ERROR
  kCmsError,  // +CMS ERROR: n (code holds n)
  kCmeError,  // +CME ERROR: n (code holds n)
};

// A command's response: its information lines in order (a PDU line follows
// the +CMGR: or +CMGL: line it belongs to) and its final result.
struct Response {
  Final final = Final::kOk;
  int code = -1;  // the number of a +CMS/+CME ERROR; -1 when it gave a text or none
  std::vector<std::string> lines;
};

// An unsolicited result code.
struct Unsolicited {
  enum class Kind : std::uint8_t {
    kCmt,    // +CMT: [alpha],length, then the PDU line
    kCds,    // +CDS: length, then the PDU line
    kCmti,   // +CMTI: "mem",index
    kCdsi,   // +CDSI: "mem",index
    kOther,  // anything else (RING, +CREG:, vendor lines, stray text)
  };
  Kind kind = Kind::kOther;
  std::string line;    // the first line as received
  std::string pdu;     // kCmt, kCds: the PDU line (hex, SMSC prefix included)
  std::string memory;  // kCmti, kCdsi
  int index = -1;      // kCmti, kCdsi
};

// What the reader found.
struct Event {
  enum class Type : std::uint8_t { kUnsolicited, kPrompt, kDone };
  Type type = Type::kUnsolicited;
  Unsolicited unsolicited;  // kUnsolicited
  Response response;        // kDone
};

// Reads what a modem sends, for one command in flight at a time.
class AtReader {
 public:
  // A command was written: `command` as sent without its CR ("AT+CMGS=23").
  // `expectsPrompt` for a command the modem answers with "> " first.
  // REQUIRES: !InFlight().
  void Begin(std::string command, bool expectsPrompt = false);
  // After the prompt: the PDU text that was written (its echo is dropped).
  void BodySent(std::string pduHex);
  // Gives the command up (the caller aborted it with ESC): it is no longer
  // in flight and no kDone comes for it.
  void Abort();
  bool InFlight() const { return m_inFlight; }
  bool AwaitingPrompt() const { return m_inFlight && m_expectsPrompt && !m_promptSeen; }

  // Takes the bytes received; the events they complete queue up for Next.
  void Feed(std::string_view bytes);
  std::optional<Event> Next();
  // Every line read since the last call, as received, and "> " for each
  // prompt: what the broker logs. At most kMaxResponseLines are kept.
  std::vector<std::string> TakeTrace();

 private:
  void Line(std::string line);
  void Unsol(Unsolicited unsolicited);
  void Finish(Final final, int code);
  bool IsEcho(const std::string& line) const;

  std::string m_partial;
  bool m_overflow = false;
  std::deque<Event> m_events;
  std::vector<std::string> m_trace;

  bool m_inFlight = false;
  bool m_expectsPrompt = false;
  bool m_promptSeen = false;
  std::string m_command;
  std::string m_prefix;  // the response's prefix: "+CMGS" for AT+CMGS=...
  std::string m_body;
  Response m_response;
  // A line just read needs its PDU line: a response line (+CMGR:, +CMGL:) or
  // an unsolicited one (+CMT:, +CDS:).
  bool m_responsePduNext = false;
  std::optional<Unsolicited> m_unsolicitedPduNext;
};

// ---- helpers ----------------------------------------------------------------

// The response prefix of a command: "+CMGS" for "AT+CMGS=23", "+CPMS" for
// "AT+CPMS?", "" for "AT" or "ATE0".
std::string ResponsePrefix(std::string_view command);

// True for a non-empty even-length line of hex digits.
bool IsHexLine(std::string_view line);

// The TPDU of a PDU-mode PDU: the SMSC prefix (its length octet and that
// many octets) split off. nullopt when the prefix runs past the PDU.
std::optional<coding::Bytes> SplitSmsc(coding::ByteView pdu);

// The PDU-mode text a modem is sent for a TPDU: "00" (the modem's own SMSC)
// and the TPDU in hex.
std::string SubmitPdu(coding::ByteView tpdu);

// The items of a parenthesised list in a test command's answer, such as
// ("SM","ME"): each list's items without quotes.
std::vector<std::vector<std::string>> ParseLists(std::string_view text);

// True when a list item such as "0-3" or "2" offers `value`.
bool Offers(const std::vector<std::string>& items, int value);

// The AT+CPMS= arguments chosen from an AT+CPMS=? answer's line: for each
// storage list, "SM" when offered, else the first; empty when none is.
std::string ChooseStorage(std::string_view cpmsTestLine);

// The AT+CNMI settings chosen from an AT+CNMI=? answer's line.
struct Indications {
  int mode = 2;
  int mt = 2;  // 2: +CMT with the PDU; 1: +CMTI
  int bm = 0;
  int ds = 0;
  int bfr = 0;
  std::string Arguments() const;  // "2,2,0,0,0"
};
// `wantCmt`: +CMT is wanted (the modem acknowledges with AT+CNMA).
std::optional<Indications> ChooseIndications(std::string_view cnmiTestLine, bool wantCmt);

// The integers of a response line after its prefix: "+CMGS: 12" -> {12};
// "+CMTI: \"SM\",3" -> {3}; fields that are no integer are skipped.
std::vector<int> Integers(std::string_view line);

// The RIL's error word for +CMS ERROR: n. Network causes that tell the
// network is out of order or failing for now map to the RIL's network
// errors, memory capacity to its own; every other n is kCmsErrorBase + n.
inline constexpr std::uint32_t kCmsErrorBase = 0x81010000;
// An ERROR without a number, and an answer that never came.
inline constexpr std::uint32_t kPlainErrorWord = 0x8101FFFF;
inline constexpr std::uint32_t kNoAnswerWord = 0x8101FFFE;
std::uint32_t CmsErrorWord(int n);
// The other way, for a modem that stands for a network: the +CMS ERROR
// cause a network's error word is told as (38, 41, 22 for the RIL's
// network and memory errors, n for kCmsErrorBase + n, else 500).
int CmsCauseOf(std::uint32_t word);

}  // namespace modem
