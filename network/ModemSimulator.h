// A simulated GSM modem: the AT dialect in PDU mode as a real modem speaks
// it on its serial port, behind `ostrid modem simulate`'s pseudo-terminal.
// It keeps a small message storage, indicates new messages as +CMT (one at
// a time until AT+CNMA) or +CMTI as it was told by AT+CNMI, and loops a
// message sent to its own number back as a new message (unless it is a
// network's member, which sends everything on). Quirks rehearse
// real modems' habits.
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

  std::vector<Output> Feed(std::string_view bytes);
  // A message for the modem from the network (an SMS-DELIVER TPDU).
  std::vector<Output> Deliver(const coding::Bytes& tpdu);
  // The port was unplugged: settings go back to the modem's defaults, a +CMT
  // not acknowledged is indicated again later.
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
  void Indicate(const coding::Bytes& tpdu, std::vector<Output>* pOut);
  void Store(const coding::Bytes& tpdu, std::vector<Output>* pOut);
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
  std::deque<coding::Bytes> m_waiting;  // to indicate, or to store once room is made
  std::optional<coding::Bytes> m_unacked;
  int m_reference = 0;
  std::vector<coding::Bytes> m_sent;
  bool m_bSubmitWaiting = false;  // a member's send awaits the network's answer
  int m_staleAnswers = 0;         // answers still to come for sends unplugged under
};

}  // namespace simnet
