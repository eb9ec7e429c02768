// A simulated GSM modem: the AT dialect in PDU mode as a real modem speaks
// it on its serial port, behind `ostrid modem simulate`'s pseudo-terminal.
// It keeps a small message storage, indicates new messages as +CMT (one at
// a time until AT+CNMA) or +CMTI as it was told by AT+CNMI, and loops a
// message sent to its own number back as a new message (unless it is a
// network's member, which sends everything on). Quirks rehearse
// real modems' habits.
//
// A network's delivery that becomes an acknowledged +CMT is answered only
// when the TE answers it: AT+CNMA takes it, AT+CNMA=2 (or no AT+CNMA within
// the caller's bound) refuses it and the network keeps it. Every other
// delivery is taken at once, as the modem holds it.
//
// Contract: no I/O; what the terminal receives is fed in, and each call
// returns what the modem writes back, in pieces each sent after a delay.
// Input is bounded (a command line past 1024 bytes is cut, a PDU past 600
// hex digits refused); no input makes it fail.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coding.h"

namespace simnet {

struct ModemQuirks {
  bool echo = false;               // echo stays on whatever ATE0 says
  bool cmtiOnly = false;           // AT+CNMI=? offers no +CMT
  int cmsErrorSends = 0;           // the next N sends end in +CMS ERROR: 500
  int slowPromptMs = 0;            // the "> " comes after this long
  bool unsolicitedInside = false;  // a +CREG: line inside responses
  bool storageFull = false;        // storage takes no more messages
  bool noCnma = false;             // AT+CSMS=1 and AT+CNMA are refused
};

// Applies "echo", "cmti-only", "cms-error N", "slow-prompt MS",
// "unsolicited-inside", "storage-full", "no-cnma" or "clear". False with one
// line in *pProblem for anything else.
bool ApplyQuirk(const std::string& text, ModemQuirks* pQuirks, std::string* pProblem);

class ModemSimulator {
 public:
  struct Output {
    int delayMs = 0;
    std::string bytes;
  };

  // `number`: the modem's own number, "+digits" or "digits".
  explicit ModemSimulator(std::string number);

  // How the modem answered a network's delivery (Deliver with an id).
  struct Answer {
    std::uint32_t deliveryId = 0;
    bool bTaken = false;  // false: refused; the network keeps it and delivers it again later
  };

  std::vector<Output> Feed(std::string_view bytes);
  // A message for the modem (an SMS-DELIVER TPDU) that nobody waits on an
  // answer for (looped back, or handed in).
  std::vector<Output> Deliver(const coding::Bytes& tpdu);
  // A message for the modem (an SMS-DELIVER TPDU) from the network, which
  // waits for its answer: TakeAnswers gives it exactly once. Taken at once
  // unless it goes out as a +CMT the TE must acknowledge (AT+CSMS=1, +CMT
  // indications, not class 2); then taken on AT+CNMA, refused on AT+CNMA=2
  // or AckTimedOut.
  std::vector<Output> Deliver(const coding::Bytes& tpdu, std::uint32_t deliveryId);
  // The answers to the network's deliveries since the last call, in order.
  std::vector<Answer> TakeAnswers() { return std::exchange(m_answers, {}); }
  // The indication of a network's delivery that awaits AT+CNMA: a number
  // that differs for each indication; nullopt when none awaits.
  std::optional<std::uint64_t> AwaitedAck() const;
  // No AT+CNMA came in time for the indication `indication` (AwaitedAck):
  // it is refused to the network and no longer the modem's, and the next
  // waiting message may go. Nothing when that indication is answered already.
  std::vector<Output> AckTimedOut(std::uint64_t indication);
  // The port was unplugged: settings go back to the modem's defaults, a +CMT
  // not acknowledged is indicated again later (its delivery still awaits
  // its answer).
  void Unplugged();

  // Off for a modem that is a network's member: what it sends then goes to
  // the network (Sent), not back to itself, and the send's answer waits for
  // the network's (SubmitAnswered), as a real service centre's path does.
  // On by default.
  void SetLoopBack(bool bLoopBack) { m_bLoopBack = bLoopBack; }
  // The network's answer to the send in flight: +CMGS with the next
  // reference when `cause` is empty, else +CMS ERROR: cause. The answers
  // come in the order of the sends: one for a send the port was unplugged
  // under is dropped, as is one when no send waits.
  std::vector<Output> SubmitAnswered(std::optional<int> cause);
  // True while a send waits for the network's answer.
  bool SubmitWaiting() const { return m_bSubmitWaiting; }
  ModemQuirks& Quirks() { return m_quirks; }
  // The SMS-SUBMIT TPDUs the modem sent, in order.
  const std::vector<coding::Bytes>& Sent() const { return m_sent; }
  std::size_t Stored() const { return m_storage.size(); }

 private:
  // A command line, which may chain several ("AT+CMEE=1;+CREG=2"): their
  // answers in order under one final result, up to the first that fails.
  void Command(const std::string& line, std::vector<Output>* pOut);
  void OneCommand(const std::string& line, std::vector<Output>* pOut);
  void Body(std::vector<Output>* pOut);
  void Respond(const std::string& prefix, std::vector<std::string> lines, const std::string& final,
               std::vector<Output>* pOut);
  // A message the modem has not yet handed on: the network's delivery that
  // awaits its answer, if any.
  struct Pending {
    coding::Bytes tpdu;
    std::optional<std::uint32_t> deliveryId;
  };
  void Indicate(Pending pending, std::vector<Output>* pOut);
  void Store(const Pending& pending, std::vector<Output>* pOut);
  void Answered(const Pending& pending, bool bTaken);
  void FlushWaiting(std::vector<Output>* pOut);
  std::string PduText(const coding::Bytes& tpdu) const;

  std::string m_number;
  bool m_bLoopBack = true;
  ModemQuirks m_quirks;
  std::string m_line;
  bool m_bBody = false;
  std::size_t m_bodyLength = 0;
  std::string m_body;

  bool m_bEcho = true;
  bool m_bAcks = false;  // AT+CSMS=1: +CMT waits for AT+CNMA
  int m_mt = 0;
  struct Message {
    int stat = 0;  // 0 received unread, 1 received read
    coding::Bytes tpdu;
  };
  std::map<int, Message> m_storage;
  std::deque<Pending> m_waiting;  // to indicate, or to store once room is made
  std::optional<Pending> m_unacked;
  std::uint64_t m_indication = 0;  // counts the +CMT indications
  std::vector<Answer> m_answers;
  int m_reference = 0;
  std::vector<coding::Bytes> m_sent;
  bool m_bSubmitWaiting = false;  // a member's send awaits the network's answer
  int m_staleAnswers = 0;         // answers still to come for sends unplugged under
};

}  // namespace simnet
