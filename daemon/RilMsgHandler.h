// The receiving side of the daemon's connection to the Radio Interface Layer:
// the registration for message notifications, the notification and result
// callbacks, and the composition and delivery of every received SMS.
//
// Registration (Init) runs once on the main thread at start-up, with the
// handler as the callbacks' user parameter, so the notification callback
// reaches the handler and nothing else. The callbacks run on the RIL's
// threads; ComposeMessage runs there for every new message, in three steps:
//   decode  the record into a message, or the reason it is refused
//           (daemon/ReceiveDecode.h; pure)
//   decide  whether the message is worth storing and whom to tell
//           (daemon/ReceiveDecide.h; pure, given the port's situation)
//   act     find the port's situation, store, launch, wake, notify, log
//           (Survey and Act below, through the services the handler was
//           built with)
// The services take their own locks (the listener registry's before the
// store's, never the reverse).
//
// Only port-addressed messages are for the daemon: a message without a user
// data header, or without a 16-bit destination port in it, is never stored.
//
// What becomes of a message (ComposeMessage):
//   no user data header                              ignored, nothing logged
//   header or lengths malformed                      dropped, ERROR line
//   no 16-bit destination port                       dropped
//   no live listener, no valid push entry,
//     RunWmaTck 0                                    dropped
//   no live listener, valid push entry whose
//     filter does not match the sender               dropped, time stamp recorded
//   the store is full or cannot be written, or the
//     sender or port holds all the waiting segments
//     it may                                         refused, ERROR line: the
//                                                    radio is told it was not
//                                                    kept, and delivers it again
//   a message the store took before (the same
//     sender, time and reference and part, or
//     payload: a delivery again)                     taken, nothing else done
//   a segment waiting for the others                 stored, time stamp recorded
//   complete, and the VM launched for it, a waiting
//     test kit woken or the listener notified        stored, time stamp recorded
//   complete, but none of the three                  removed again
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "daemon/MsgStore.h"
#include "daemon/ReceiveDecide.h"
#include "daemon/ReceiveServices.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/ril.h"
#include "platform/win_types.h"
#include "utils/Synchronizers.h"

// What the radio is told of a delivered message: taken (kept, or dropped on
// purpose: nobody wants it), or not kept (the network keeps it and delivers
// it again: RIL_E_MEMORYCAPACITYEXCEEDED).
enum class ReceiveAnswer { kTaken, kNotKept };

// The process-wide RIL handle of the receiving side, used for notifications
// only. Null while no registration exists. Used on the main thread only.
class RilReceiveHandle {
 public:
  RilReceiveHandle() = default;
  RilReceiveHandle(const RilReceiveHandle&) = delete;
  RilReceiveHandle& operator=(const RilReceiveHandle&) = delete;
  // Close.
  ~RilReceiveHandle();

  // Where RIL_Initialize stores the handle; also the user parameter of the
  // callbacks.
  HRIL* Location() { return &m_hRil; }
  HRIL Get() const { return m_hRil; }

  // Passes the handle to RIL_Deinitialize, whose result is ignored (a null
  // handle, when registration never succeeded or the handle was closed
  // already, is refused), then sets it to null. Once it returns no callback
  // of the registration runs.
  void Close();

 private:
  HRIL m_hRil = nullptr;
};

// The wait before each registration attempt. Returns false when the daemon
// was asked to stop during the wait, which ends the registration.
using RilInitPause = std::function<bool(DWORD dwMilliseconds)>;

// What a handler is built with; each must outlive it.
struct ReceiveServices {
  MsgStore& store;
  WmaSmsNciData& testKitWait;
  IReceiveListeners& listeners;
  IPushLauncher& push;
  IReceiveSettings& settings;
  // Set after every message notification (the named OstridOnlySmsMsgEvent
  // in the daemon).
  CEvent& msgEvent;
};

class RilMsgHandler {
 public:
  // The registration: port index 1, message notifications, up to 99
  // attempts, each after a pause of 2000 ms.
  static constexpr DWORD kPortIndex = 1;
  static constexpr int kInitAttempts = 99;
  static constexpr DWORD kInitPauseMilliseconds = 2000;

  // The window message that tells a VM listener a message for its port is
  // stored: the registered message of this name, wParam kMsgNotifyBase +
  // (port & 0xFFFF), lParam 0.
  static constexpr const WCHAR* kMsgNotifyName = u"OstridDaemon/MsgNotify";
  static constexpr WPARAM kMsgNotifyBase = 0x02000000;

  // Also asks the store to tell the handler when it has room again after a
  // refusal (MsgStore::OnRoomAfterRefusal), which the handler passes on to
  // the radio of its registration (TellRoom); the destructor takes that back.
  // REQUIRES: the store is not yet shared, and no other handler uses it.
  explicit RilMsgHandler(const ReceiveServices& services);
  ~RilMsgHandler();
  RilMsgHandler(const RilMsgHandler&) = delete;
  RilMsgHandler& operator=(const RilMsgHandler&) = delete;

  // Registers with the RIL for message notifications, the handle going to
  // *phRil and this handler being the callbacks' user parameter (so it must
  // outlive the registration). Before each attempt calls
  // pause(kInitPauseMilliseconds); each refused attempt logs
  // "RIL_Initialize(<attempt>) failed, hr=<hr>, RIL_E_OPNOTALLOWED=81000704"
  // under "RilMsgHandler::Init". Returns true once registered, false when
  // pause asked to stop (nothing more is tried or logged). Throws IOException
  // "RIL_Initialize failed" with the last result unchanged after the last
  // refused attempt.
  bool Init(HRIL* phRil, const RilInitPause& pause);

  // The RIL's notification callback; dwParam is the handler that registered
  // (Init passes it). RIL_NOTIFY_MESSAGE: lpData must hold at least a
  // RILMESSAGE (cbData bytes), which goes to ComposeMessage; a shorter one is
  // logged and ignored; whatever composition throws is logged under
  // "RilMsgHandler::NotifyCallback" and goes no further; afterwards the
  // handler's msgEvent is set in every case. Without a handler (dwParam 0)
  // the notification is logged and ignored. Other codes are ignored without
  // a trace. A message composition did not keep is answered as not kept
  // (RIL_SetNotifyResult with RIL_E_MEMORYCAPACITYEXCEEDED). Never throws.
  static void NotifyCallback(DWORD dwCode, const void* lpData, DWORD cbData, std::uintptr_t dwParam);

  // The RIL's result callback: logs RIL_RESULT_OK and RIL_RESULT_ERROR with
  // the first 32-bit word of the data (when the data holds fewer than 4
  // bytes the second line shows "(no data)" in its place) under
  // "RilMsgHandler::ResultCallback"; other codes are ignored. Never throws.
  static void ResultCallback(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData, std::uintptr_t dwParam);

  // Composes one received message and decides what becomes of it (the table
  // above): decode, then Survey, decide and Act. A refusal with a line is
  // logged at ERROR level under "RilMsgHandler::ComposeMessage". Throws
  // IOException "SystemTimeToFileTime() failed" (the platform error
  // converted) when the service centre time cannot be converted; the message
  // is then discarded. Returns what the radio is to be told.
  ReceiveAnswer ComposeMessage(const RILMESSAGE& record);

  // The act step's reads for a message to the port, in this order: the
  // listener (a dead one is removed then), the push entry's filter, RunWmaTck.
  ReceiveSituation Survey(INT nPort);

  // The act step for a decoded message and its decision. kDrop: nothing.
  // kDropRecorded: its time stamp is recorded. kStore: AddOnce with the
  // message's key; a message taken before is logged at INFO level and
  // nothing else happens; one the store refuses is logged at ERROR level
  // with why and answered kNotKept; a segment that waits has its time stamp
  // recorded; a whole message is offered, in this order and each
  // independently, to the push launch, to the test-kit wait (with its store
  // index) and, when the decision says so, to the listener. When one of them
  // took it its time stamp is recorded, else it is removed again. The port,
  // time stamp and sender are those of msg. kTaken but for a refusal.
  ReceiveAnswer Act(SmsMsg msg, const ReceiveDecision& decision);

  // The store has room again after it refused a message (the radio was told
  // RIL_E_MEMORYCAPACITYEXCEEDED): tells the radio of the registration Init
  // made with RIL_SetMessageMemoryAvailable, so that it tries what it kept
  // at once, and logs the result at INFO level under
  // "RilMsgHandler::TellRoom". Nothing before Init registered. Called by the
  // store on the thread that emptied a slot, with no lock of the store held.
  void TellRoom();

 private:
  ReceiveServices m_services;
  // The registration Init made; null before.
  std::atomic<HRIL> m_hRil{nullptr};
};
