// What becomes of a received message.
#include "daemon/ReceiveDecide.h"

namespace {

ReceiveDecision Decide(const ReceiveSituation& situation, const std::u16string& strSender, SenderKind kind) {
  // A live listener takes every message of its port; the push filter is not
  // asked.
  if (situation.listener == PortListener::kLive) return {ReceiveFate::kStore, true, "live listener"};
  if (situation.pushFilter) {
    if (MatchSenderFilter(*situation.pushFilter, strSender, kind)) {
      return {ReceiveFate::kStore, false, "push entry matches"};
    }
    return {ReceiveFate::kDropRecorded, false, "sender refused by the push filter"};
  }
  if (situation.bRunWmaTck) return {ReceiveFate::kStore, false, "test-kit mode"};
  return {ReceiveFate::kDrop, false, "no listener and no push entry"};
}

}  // namespace

ReceiveDecision DecideReceive(const ReceiveSituation& situation, const std::u16string& strSender, SenderKind kind) {
  ReceiveDecision decision = Decide(situation, strSender, kind);
  decision.senderKind = kind;
  return decision;
}
