// The receiving side of the RIL connection.
#include "daemon/RilMsgHandler.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/ReceiveDecode.h"
#include "daemon/SmsEventLog.h"
#include "platform/errors.h"

namespace {

// Registers with the RIL for message notifications and carries each received record through
// decoding, deciding and acting. NotifyCallback finds the handler through the registration's
// parameter, copies the record and calls ComposeMessage, which surveys the port, gets a decision
// and lets Act store the message and offer it to its takers. The answer travels back the same way:
// only kNotKept makes the callback report a full memory, so that the network holds the message.
// When the store later has room, it calls TellRoom, which passes the news to the RIL through the
// handle Init saved.
constexpr const char* kInitFunc = "RilMsgHandler::Init";
constexpr const char* kNotifyFunc = "RilMsgHandler::NotifyCallback";
constexpr const char* kResultFunc = "RilMsgHandler::ResultCallback";
constexpr const char* kComposeFunc = "RilMsgHandler::ComposeMessage";
constexpr const char* kRoomFunc = "RilMsgHandler::TellRoom";

// A 32-bit value for a %p of the log.
const void* AsPointer(std::uint32_t value) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value)); }
// Goes through 32 unsigned bits so that a failure code, which is negative, is not sign-extended in
// a 64-bit pointer: 0x80004005 stays as it is instead of gaining eight leading F digits.
const void* AsPointer(HRESULT hr) { return AsPointer(static_cast<std::uint32_t>(hr)); }

// Runs action and logs, under pszFuncName, whatever it throws: nothing
// leaves for the RIL's thread.
template <class F>
void Contained(const char* pszFuncName, F action) {
  // An exception ends the action where it was thrown, and the steps left in it are skipped. Work
  // that must happen regardless needs a Contained call of its own, as the event in NotifyCallback
  // has.
  try {
    action();
  } catch (const HresultException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, pszFuncName, false, true, u"caught %d(%s)", e.m_hr, e.getMessage().c_str());
  } catch (const CppException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, pszFuncName, false, true, u"caught CppException(%s)", e.getMessage().c_str());
  } catch (const std::exception& e) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, pszFuncName, false, true, "caught %s(%s)", typeid(e).name(), e.what());
  } catch (...) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, pszFuncName, false, true, "caught unknown exception");
  }
}

// The line of a message the store did not take.
void LogRefusal(MsgStoreRefusal refusal, INT nPort, const std::u16string& strAddress) {
  switch (refusal) {
    case MsgStoreRefusal::kSenderBound:
      TraceLog_PrintfW(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                       u"ERROR: AddMsg(nDstPort=%d) failed, the sender %s holds all the waiting segments it may "
                       u"(MessageStoreSegmentsPerSender), message refused",
                       nPort, strAddress.c_str());
      return;
    case MsgStoreRefusal::kPortBound:
      TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                      "ERROR: AddMsg(nDstPort=%d) failed, the port holds all the waiting segments it may "
                      "(MessageStoreSegmentsPerPort), message refused",
                      nPort);
      return;
    case MsgStoreRefusal::kNotWritten:
      TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                      "ERROR: AddMsg(nDstPort=%d) failed, the message store cannot be written, message refused", nPort);
      return;
    case MsgStoreRefusal::kFull:
    // The three cases above return after their own line; these two leave the switch for the
    // full-store line below it.
    case MsgStoreRefusal::kNone: break;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true,
                  "ERROR: AddMsg(nDstPort=%d) failed, the message store is full, message refused", nPort);
}

}  // namespace

// ---- RilReceiveHandle ---------------------------------------------------------

RilReceiveHandle::~RilReceiveHandle() { Close(); }

void RilReceiveHandle::Close() {
  RIL_Deinitialize(m_hRil);
  // The destructor calls Close again, so the handle is cleared to keep the same registration from
  // being ended twice.
  m_hRil = nullptr;
}

// ---- Registration and callbacks ------------------------------------------------

RilMsgHandler::RilMsgHandler(const ReceiveServices& services) : m_services(services) {
  // The store keeps a callback holding this pointer, so the destructor has to take it back. The
  // store must therefore still exist when the handler is destroyed.
  m_services.store.OnRoomAfterRefusal([this] { TellRoom(); });
}

RilMsgHandler::~RilMsgHandler() { m_services.store.OnRoomAfterRefusal(nullptr); }

void RilMsgHandler::TellRoom() {
  // Loaded once, so that the null check and the call below use the same handle.
  const HRIL hRil = m_hRil.load();
  // Without a registration there is nobody to tell: the next one gets what
  // the network kept anyway.
  if (hRil == nullptr) return;
  const HRESULT hr = RIL_SetMessageMemoryAvailable(hRil);
  TraceLog_Printf(TRACE_LEVEL_INFO, kRoomFunc, false, true,
                  "the message store has room again after a refusal, RIL_SetMessageMemoryAvailable hr=%p",
                  AsPointer(hr));
}

// Pauses before each attempt, the first included. A pause that returns false ends the wait without
// an exception, and false is returned with no registration made. When every attempt has failed,
// the last error is thrown.
bool RilMsgHandler::Init(HRIL* phRil, const RilInitPause& pause) {
  HRESULT hr = E_FAIL;
  for (int nAttempt = 1; nAttempt <= kInitAttempts; ++nAttempt) {
    if (!pause(kInitPauseMilliseconds)) return false;
    // The RIL hands this pointer back to NotifyCallback as dwParam, so the handler must stay at
    // its address for as long as the registration lasts.
    hr = RIL_Initialize(kPortIndex, ResultCallback, NotifyCallback, RIL_NCLASS_MESSAGE,
                        reinterpret_cast<std::uintptr_t>(this), phRil);
    if (hr >= 0) {
      // TellRoom works from this copy of the handle; until it is set, a call from the store does
      // nothing.
      m_hRil.store(*phRil);
      return true;
    }
    TraceLog_Printf(TRACE_LEVEL_ERROR, kInitFunc, false, true,
                    "RIL_Initialize(%d) failed, hr=%p, RIL_E_OPNOTALLOWED=%p", nAttempt, AsPointer(hr),
                    AsPointer(RIL_E_OPNOTALLOWED));
  }
  throw IOException(u"RIL_Initialize failed", hr);
}

void RilMsgHandler::NotifyCallback(DWORD dwCode, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
  if (dwCode != RIL_NOTIFY_MESSAGE) return;
  auto* pHandler = reinterpret_cast<RilMsgHandler*>(dwParam);
  if (pHandler == nullptr) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kNotifyFunc, false, true, "RIL_NOTIFY_MESSAGE without a handler, ignored");
    return;
  }
  Contained(kNotifyFunc, [&] {
    // Checked before the copy, which reads a whole RILMESSAGE. A larger buffer is accepted and its
    // extra bytes are ignored.
    if (lpData == nullptr || cbData < sizeof(RILMESSAGE)) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kNotifyFunc, false, true,
                      "RIL_NOTIFY_MESSAGE with cbData=%u, less than a RILMESSAGE (%u bytes), ignored", cbData,
                      static_cast<unsigned>(sizeof(RILMESSAGE)));
      return;
    }
    // A copy of our own: the RIL's buffer need not be aligned for the record.
    RILMESSAGE record;
    std::memcpy(&record, lpData, sizeof record);
    if (pHandler->ComposeMessage(record) == ReceiveAnswer::kNotKept) {
      // The network keeps it and delivers it again.
      RIL_SetNotifyResult(RIL_E_MEMORYCAPACITYEXCEEDED);
    }
  });
  // Runs apart from the composition, so the event is set even when the record was too short, was
  // refused or made ComposeMessage throw.
  Contained(kNotifyFunc, [pHandler] { pHandler->m_services.msgEvent.SetEvent(); });
}

void RilMsgHandler::ResultCallback(DWORD dwCode, HRESULT /*hrCmdID*/, const void* lpData, DWORD cbData,
                                   std::uintptr_t /*dwParam*/) {
  if (dwCode != RIL_RESULT_OK && dwCode != RIL_RESULT_ERROR) return;
  // Stays empty when the RIL gave fewer than 4 bytes, which keeps "(no data)" distinct from a real
  // value of 0 in the log.
  std::optional<std::uint32_t> dwWord;
  if (lpData != nullptr && cbData >= sizeof(std::uint32_t)) {
    std::uint32_t dwFirst = 0;
    std::memcpy(&dwFirst, lpData, sizeof dwFirst);
    dwWord = dwFirst;
  }
  if (dwCode == RIL_RESULT_OK) {
    // ERROR level on purpose, for a success too: ERROR lines flush the log file.
    TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "dwCode = RIL_RESULT_OK");
    if (dwWord) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = 0x%p", AsPointer(*dwWord));
    } else {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = (no data)");
    }
    return;
  }
  TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "dwCode = RIL_RESULT_ERROR");
  if (dwWord) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = 0x%p, RIL_E_NETWKOUTOFORDER=0x%p",
                    AsPointer(*dwWord), AsPointer(RIL_E_NETWKOUTOFORDER));
  } else {
    TraceLog_Printf(TRACE_LEVEL_ERROR, kResultFunc, false, true, "hresult = (no data), RIL_E_NETWKOUTOFORDER=0x%p",
                    AsPointer(RIL_E_NETWKOUTOFORDER));
  }
}

// ---- Composition ------------------------------------------------------------------

ReceiveAnswer RilMsgHandler::ComposeMessage(const RILMESSAGE& record) {
  DecodedRecord decoded = DecodeReceivedRecord(record);
  if (const auto* pRefused = std::get_if<RefusedRecord>(&decoded)) {
    if (!pRefused->strLogLine.empty()) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, kComposeFunc, false, true, "%s", pRefused->strLogLine.c_str());
    }
    // A refused record is answered as taken: decoding depends on the record alone, so another
    // delivery of it would be refused again.
    return ReceiveAnswer::kTaken;
  }
  SmsMsg& msg = std::get<SmsMsg>(decoded);
  // The decision is complete before the message is moved into Act below, because it reads the port
  // and the sender from it.
  const ReceiveDecision decision = DecideReceive(Survey(msg.m_nDstPort), msg.m_strAddress,
                                                 SenderKindOf(record.raOrigAddress));
  return Act(std::move(msg), decision);
}

ReceiveSituation RilMsgHandler::Survey(INT nPort) {
  ReceiveSituation situation;
  // Has to run before Act stores the message: Probe removes a dead listener together with the
  // messages stored for its port, and the new one would go with them.
  situation.listener = m_services.listeners.Probe(nPort);
  situation.pushFilter = m_services.push.FilterOf(nPort);
  situation.bRunWmaTck = m_services.settings.RunWmaTck();
  return situation;
}

ReceiveAnswer RilMsgHandler::Act(SmsMsg msg, const ReceiveDecision& decision) {
  MsgStore& store = m_services.store;
  SmsEventLog_Received(msg.m_strAddress, msg.m_nDstPort, msg.m_cSeqNum, msg.m_cMaxNum);
  if (decision.fate != ReceiveFate::kStore) {
    SmsEventLog_Dropped(msg.m_strAddress, msg.m_nDstPort, decision.pszWhy);
    // Only a refusal by the push filter leaves a time stamp; a message nobody wanted leaves none.
    if (decision.fate == ReceiveFate::kDropRecorded) store.RecordTimestamp(msg.m_llTimestamp);
    return ReceiveAnswer::kTaken;
  }

  // What the message is known by once the store has taken it.
  const INT nPort = msg.m_nDstPort;
  const LONGLONG llTimestamp = msg.m_llTimestamp;
  // Copied because msg is moved from just below, while the log lines and the takers still need
  // these values.
  const std::u16string strAddress = msg.m_strAddress;

  auto pMsg = std::make_unique<SmsMsg>(std::move(msg));
  // Computed while pMsg still holds the message, before AddOnce gets it.
  const std::uint64_t key = MsgStore::TakenKey(*pMsg);
  const MsgStoreAdded added = store.AddOnce(pMsg, key);
  if (added.bAlreadyTaken) {
    // A delivery again of what the store took (the network did not hear the
    // answer): taken, once.
    TraceLog_PrintfW(TRACE_LEVEL_INFO, kComposeFunc, false, true,
                     u"the message from %s to nDstPort=%d at %lld was taken before, answered as taken again",
                     strAddress.c_str(), nPort, static_cast<long long>(llTimestamp));
    // Returns before the launch, the test kit and the listener, so a repeated delivery does not
    // alert anyone twice.
    return ReceiveAnswer::kTaken;
  }
  const int nIndex = added.nIndex;
  if (nIndex < 0) {
    // Nobody can be told of a message that is not stored, and it was not
    // handled: its time stamp is not recorded either. The network keeps it.
    LogRefusal(added.refusal, nPort, strAddress);
    return ReceiveAnswer::kNotKept;
  }
  SmsEventLog_Stored(strAddress, nPort, nIndex, added.bComplete, decision.pszWhy);
  // A segment that leaves its message incomplete waits in the store and nobody is told. Of three
  // segments, the first two to arrive end here, and the one that completes the set goes on to the
  // takers.
  if (!added.bComplete) {
    store.RecordTimestamp(llTimestamp);
    return ReceiveAnswer::kTaken;
  }

  // The push launch and the test kit are both tried whatever the other gave, so one message can
  // have several takers.
  const bool bLaunched = m_services.push.Launch(nPort, strAddress, decision.senderKind);
  if (bLaunched) SmsEventLog_Launched(nPort);
  const bool bWoken = m_services.testKitWait.Signal(nPort, nIndex);
  if (bWoken) SmsEventLog_TestKitWoken(nPort);
  // Notify is called only if the decision saw a live listener. It looks the listener up again, so
  // the result can still be false when the VM has gone since Probe.
  const bool bNotified = decision.bNotifyListener && m_services.listeners.Notify(nPort);
  if (bNotified) SmsEventLog_HandedToListener(nPort);
  if (bLaunched || bWoken || bNotified) {
    store.RecordTimestamp(llTimestamp);
  } else {
    // Example: a push entry matched, but the VM did not start, no test kit was waiting and there
    // was no live listener. The message is removed and no time stamp recorded, yet the answer is
    // still kTaken, so the network is not asked to keep it.
    store.RemoveMsg(nIndex);
    SmsEventLog_Dropped(strAddress, nPort, "nobody took it");
  }
  return ReceiveAnswer::kTaken;
}
