// The RIL send loop: one registration with the Radio Interface Layer
// (platform/ril.h) that hands outgoing records to RIL_SendMsg and waits for
// each one's result. The SMS and WAP libraries (sms.h, wap.h) send through
// it, and so does the daemon's RIL route; they differ only in how the
// registration walks the port indexes (IndexWalk) and in how long a send
// waits, both given by the caller.
//
// The RIL may report a result before RIL_SendMsg has returned, so results are
// kept by command id until their send collects them, and no lock is held
// across RIL_SendMsg: the RIL thread that runs the result callback is the one
// that reads the radio's acknowledgement RIL_SendMsg waits for, so a lock
// held across the call would stall a result of another send on the same
// handle. Results come in only while a send is in progress; any left
// uncollected when the last send ends (a late one, or one for a command
// this handle never sent) are dropped then.
//
// Threads: Send may be called from any number of threads at once; the
// result callback runs on a thread of the RIL. The sender's lock guards the
// kept results and is never held while calling the RIL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "platform/annotated_mutex.h"
#include "platform/ril.h"
#include "platform/thread_annotations.h"
#include "platform/win_types.h"

namespace ril {

// The RIL calls a sender makes; the defaults are the platform's. Tests put a
// radio of their own here.
struct Calls {
  decltype(&RIL_Initialize) pfnInitialize = &RIL_Initialize;
  decltype(&RIL_SendMsg) pfnSendMsg = &RIL_SendMsg;
  decltype(&RIL_Deinitialize) pfnDeinitialize = &RIL_Deinitialize;
};

// The RIL's port indexes, tried in this order.
constexpr DWORD kFirstIndex = 1;
constexpr DWORD kLastIndex = 15;

// How registration goes on after the RIL refused an index.
enum class IndexWalk {
  // Every index is tried, whatever the refusal.
  kEveryIndex,
  // Stops at RIL_E_RADIONOTAVAILABLE (the radio cannot be reached) or
  // E_NOTIMPL (no such backend): no other index can do better.
  kUntilRadioAway,
};

// The result of a send the radio did not answer in time.
constexpr HRESULT kNoAnswer = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
// The result of a send whose sender was closed while it waited.
constexpr HRESULT kClosedWhileWaiting = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

// What became of one send.
struct Outcome {
  enum class Kind {
    kRefused,   // RIL_SendMsg refused the record: hr is its result
    kAnswered,  // the radio answered: code, word, hasWord; hr as below
    kNoAnswer,  // no answer in time: hr is kNoAnswer
    kClosed,    // the sender closed while waiting: hr is kClosedWhileWaiting
  };
  Kind kind = Kind::kRefused;
  // S_OK for RIL_RESULT_OK; the error word for RIL_RESULT_ERROR with a
  // negative word; E_FAIL for any other answer; or as `kind` says.
  HRESULT hr = E_FAIL;
  // The id RIL_SendMsg returned; for all but kRefused.
  HRESULT commandId = 0;
  DWORD code = 0;        // kAnswered: RIL_RESULT_OK, RIL_RESULT_ERROR or another code
  DWORD word = 0;        // kAnswered: the first 32-bit word of the data, 0 without one
  bool hasWord = false;  // kAnswered: the data held that word
};

class Sender {
 public:
  // A sender that waits `resultTimeout` at most for each result; not yet
  // registered.
  explicit Sender(const Calls& calls = Calls{}, std::chrono::milliseconds resultTimeout = std::chrono::seconds(60));
  ~Sender() { Close(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Registers with the RIL (results only, no notifications) on the first of
  // the indexes kFirstIndex..kLastIndex that accepts, walking them as `walk`
  // says; `onRefused`, when given, is told of each refused index and its
  // result before the next is tried. S_OK, or the RIL's result for the last
  // index tried. REQUIRES: called once, before any other call, while no
  // other thread sees the sender.
  HRESULT Register(IndexWalk walk, const std::function<void(DWORD dwIndex, HRESULT hr)>& onRefused = {});

  // Sends one outgoing record and waits for the radio's answer (see
  // Outcome). REQUIRES: Register succeeded. May throw std::bad_alloc.
  Outcome Send(const RILMESSAGE& msg);

  // Ends the registration (no result callback runs once it returns); sends
  // still waiting end with kClosed. Later calls do nothing.
  void Close();

 private:
  // The RIL's result callback; dwParam is the sender.
  static void OnResult(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData, std::uintptr_t dwParam);
  // Waits for the answer to `commandId`. REQUIRES: m_nSending counts this send.
  Outcome Collect(HRESULT commandId) OSTRID_REQUIRES(m_mutex);
  // Ends this send's part in m_nSending; the last one drops what is left.
  void EndSend() OSTRID_REQUIRES(m_mutex);

  const Calls m_calls;
  const std::chrono::milliseconds m_resultTimeout;
  // Set by Register, constant after.
  HRIL m_hRil = nullptr;

  platform::Mutex m_mutex;
  platform::CondVar m_cv;  // an answer was kept, or the sender closed
  // Answers not collected yet, by command id.
  std::map<HRESULT, Outcome> m_answers OSTRID_GUARDED_BY(m_mutex);
  // Sends between their RIL_SendMsg and the end of their wait.
  int m_nSending OSTRID_GUARDED_BY(m_mutex) = 0;
  bool m_bClosed OSTRID_GUARDED_BY(m_mutex) = false;
};

}  // namespace ril
