// The second of the receiving side's three steps (decode, decide, act; see
// daemon/RilMsgHandler.h): whether a decoded message is worth storing, given
// what the daemon knows about its port. Pure: it reads nothing but its
// arguments, so every situation is a row of a table.
//
//   listener   push entry of the port    RunWmaTck   decision
//   live       any                       any         store, tell the listener
//   none/dead  valid, filter matches     any         store
//   none/dead  valid, filter mismatch    any         drop, record the time stamp
//
// "Matches" is MatchSenderFilter's (daemon/PushRegistry.h): a filter of
// phone numbers never matches a sender the radio gave as a name.
//   none/dead  missing or malformed      non-zero    store (test-kit mode)
//   none/dead  missing or malformed      0           drop
//
// A stored message that is whole is then offered to the push launch and to a
// waiting test kit in every case, and to the listener when the decision says
// so (the act step, daemon/RilMsgHandler.h).
#pragma once

#include <optional>
#include <string>

#include "daemon/PushRegistry.h"

// The listener registered for a message's port, as the act step found it. A
// dead one (its VM window gone) was removed when it was found; it counts as
// none.
enum class PortListener { kNone, kLive, kDead };

// What the decision needs to know about the message's port.
struct ReceiveSituation {
  PortListener listener = PortListener::kNone;
  // The sender filter of the port's valid push entry; none when the entry is
  // missing or malformed.
  std::optional<std::u16string> pushFilter;
  // The test-kit mode setting RunWmaTck is non-zero.
  bool bRunWmaTck = false;
};

enum class ReceiveFate {
  kStore,         // store it; deliver it once whole
  kDrop,          // nobody wants it
  kDropRecorded,  // refused by the push filter: dropped, its time stamp recorded
};

// Why, in words, for the reader of a test or a trace.
struct ReceiveDecision {
  ReceiveFate fate;
  bool bNotifyListener;  // the live listener is told once the message is whole
  const char* pszWhy;
  // How the radio gave the sender: the push launch of the act step matches
  // the filter against the sender of this kind.
  SenderKind senderKind = SenderKind::kNumber;
};

// The decision for a message from strSender, of the kind, in the situation
// (the table above).
ReceiveDecision DecideReceive(const ReceiveSituation& situation, const std::u16string& strSender, SenderKind kind);
