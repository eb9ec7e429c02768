// One RIL handle: a registration with the radio and the thread that serves
// it. The handle speaks to its radio only through platform/ril_radio.h, so
// it does not know which backend it runs on.
//
// The handle's thread owns the Connection: it reads every event the radio
// sends, runs every callback of the handle (so a handle's notifications and
// results come in the radio's order), and, when the connection ends, fails
// the commands in flight and connects and registers again every 250 ms until
// the radio is back or the handle is closed. Callers' threads only send
// (Submit) and wait for the acknowledgement the thread hands them.
//
// Locks: the write lock serialises what is sent on the connection and
// guards which connection callers may send on; the state lock guards the
// commands in flight and the open and stop flags. The write lock is taken
// before the state lock, never after it. No lock is held while a callback
// runs, so a callback may call into the layer: send on other handles, close
// any handle. A send on its own handle is refused, since only that handle's
// thread, busy in the callback, could read the radio's acknowledgement.
//
// Results: an accepted submit gets exactly one result callback: the
// radio's, or RIL_RESULT_ERROR with RIL_E_RADIONOTAVAILABLE when the
// connection ends before it. A refused one gets none. Command ids are
// positive and unique within the process, across handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/posix_io.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/ril_radio.h"
#include "platform/thread_annotations.h"

namespace ril {

// RIL_SetNotifyResult (platform/ril.h) for the notify callback running on
// this thread.
HRESULT SetNotifyResult(HRESULT hrResult);

class Handle {
 public:
  struct Config {
    radio::RegisterFrame registration;  // sent again on each reconnection
    RILRESULTCALLBACK pfnResult = nullptr;
    RILNOTIFYCALLBACK pfnNotify = nullptr;
    std::uintptr_t param = 0;
  };

  // Connects through radio and registers (waiting for the radio as
  // Radio::Connect does), then starts the handle's thread, which runs no
  // callback before Open. S_OK with *pHandle set; the radio's answer when it
  // refuses or cannot be reached; E_FAIL or E_OUTOFMEMORY when the process
  // is out of descriptors, memory or threads. REQUIRES: radio and pHandle
  // are not null.
  static HRESULT Create(Config config, std::unique_ptr<Radio> radio, std::shared_ptr<Handle>* pHandle);

  // Lets the thread run the handle's callbacks.
  void Open();

  // Sends an SMS-SUBMIT and waits for the radio to take it, 10 s at most:
  // the command id, the radio's refusal, or RIL_E_RADIONOTAVAILABLE (away,
  // lost before its acknowledgement, no answer in time, or closing); E_FAIL
  // on the handle's own thread.
  HRESULT Submit(coding::Bytes tpdu);

  // Tells the radio the device has room for messages again
  // (kMemoryAvailable), waiting for no answer; any thread may, its own too.
  // While a delivery is being answered the notice is sent right after that
  // answer (it may be the refusal the notice follows).
  // S_OK once sent; S_FALSE when the radio does not take the notice (nothing
  // is sent); RIL_E_RADIONOTAVAILABLE while the radio is away, when the send
  // fails, or when closing.
  HRESULT MemoryAvailable();

  // Stops the thread; once it returns no callback runs or will start, but
  // for the one calling it: called on the handle's own thread (from a
  // callback) it lets the thread end by itself after that callback.
  void Close();

  // Use Create. Public for std::make_shared only.
  Handle(Config config, std::unique_ptr<Radio> radio, std::unique_ptr<Connection> connection,
         platform::UniqueFd wakeRead, platform::UniqueFd wakeWrite);

 private:
  // A submit the radio has not finished with.
  struct Command {
    enum State {
      kAwaitingAck,  // sent, nothing back yet
      kAnswered,     // its result came ahead of the acknowledgement and was reported
      kAccepted,     // acknowledged, its result is due
      kRefused,      // refused, or lost with the connection before its acknowledgement
    };
    State state = kAwaitingAck;
    HRESULT hr = S_OK;  // kRefused: why
  };

  enum class End { kStopped, kDropped };

  bool Stopping();
  void Run();
  End Serve();
  void OnAck(const radio::SubmitAckFrame& ack);
  void OnResult(const radio::SendResultFrame& result);
  bool OnDeliver(const radio::DeliverFrame& deliver);
  void Result(DWORD code, std::uint32_t commandId, DWORD word);
  void Drop();

  const Config m_config;
  const std::unique_ptr<Radio> m_radio;
  const platform::UniqueFd m_wakeRead;  // readable once Close has been called
  const platform::UniqueFd m_wakeWrite;
  std::thread m_thread;
  // Set before Open, constant after: what the handle's callbacks run on.
  std::thread::id m_threadId;

  // The thread's own: the connection it serves, none while the radio is away.
  std::unique_ptr<Connection> m_connection;

  platform::Mutex m_writeMutex;
  // m_connection while callers may send on it, else null.
  Connection* m_writer OSTRID_GUARDED_BY(m_writeMutex) = nullptr;

  platform::Mutex m_mutex;
  platform::CondVar m_cv;  // a command's state changed, the handle opened or is closing
  std::map<std::uint32_t, Command> m_commands OSTRID_GUARDED_BY(m_mutex);
  bool m_bOpen OSTRID_GUARDED_BY(m_mutex) = false;
  // A notify callback runs, or its answer is being sent.
  bool m_bDelivering OSTRID_GUARDED_BY(m_mutex) = false;
  // MemoryAvailable came meanwhile: the notice follows the answer.
  bool m_bNoticeAfterAnswer OSTRID_GUARDED_BY(m_mutex) = false;
  bool m_bStopping OSTRID_GUARDED_BY(m_mutex) = false;
};

}  // namespace ril
