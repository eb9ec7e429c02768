// The modem broker: a GSM modem on a serial port, behind AT commands in PDU
// mode (network/AtModem.h), served as a device's radio. One process owns the
// port; the RIL handles of the device reach it through run/radio.sock like
// any radio (network/RadioService.h).
//
// Contract:
// - The port is opened with O_NOCTTY | O_NONBLOCK, taken exclusively
//   (TIOCEXCL), raw at the chosen speed. When it goes (a USB modem
//   unplugged), the broker opens the same path again every reopen interval,
//   so a /dev/serial/by-id link that reappears under another ttyUSB name is
//   found, and starts the modem up again.
// - A handle's kSubmit is acknowledged at once (kSubmitAck); AT+CMGS runs on
//   the modem's own thread, one command at a time, and its outcome comes as
//   kSendResult: RIL_RESULT_OK with the message reference, or
//   RIL_RESULT_ERROR with CmsErrorWord's word. A prompt or answer that does
//   not come within its bound is aborted with ESC.
// - A message the modem hands over (+CMT, or a stored one read by AT+CMGR /
//   AT+CMGL) goes to every handle registered for messages, and is
//   acknowledged (AT+CNMA) or deleted (AT+CMGD) only once every handle has
//   answered its kDeliver; a message no handle takes (its store is full) is
//   refused to the network (AT+CNMA=2) or left in the modem's storage. With
//   no handle registered, it waits for one. A stored message left there is
//   offered again while the broker runs, never deleted before a handle took
//   it: when a handle registers, and by a sweep (AT+CMGL=4) after the retry
//   interval, the wait doubling with each sweep that leaves one there again,
//   up to 16 times the interval, and starting over once one is taken.
// - Every command, response line and PDU goes to the log at INFO.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/AtModem.h"
#include "network/RadioService.h"
#include "platform/annotated_mutex.h"
#include "platform/posix_io.h"
#include "platform/thread_annotations.h"

namespace simnet {

struct ModemOptions {
  std::string path;  // the serial device, such as /dev/serial/by-id/usb-...-if00
  int baud = 115200;
  std::chrono::milliseconds commandTimeout{10000};  // any command's answer
  std::chrono::milliseconds promptTimeout{10000};   // AT+CMGS's "> "
  std::chrono::milliseconds submitTimeout{60000};   // AT+CMGS's answer after the PDU
  std::chrono::milliseconds reopenInterval{1000};
  std::chrono::milliseconds retryInterval{60000};  // a stored message left there is offered again
};

// Reads "at:PATH[,BAUD]". False with one line in *pProblem.
bool ParseModemSpec(const std::string& spec, ModemOptions* pOptions, std::string* pProblem);

// Opens a serial port as the contract says. An invalid descriptor, with the
// problem in *pProblem, when it cannot.
platform::UniqueFd OpenSerialPort(const std::string& path, int baud, std::string* pProblem);

class ModemService : public RadioService {
 public:
  // `log` takes each line of the broker's log (from any thread).
  ModemService(ModemOptions options, std::function<void(const std::string&)> log);
  ~ModemService() override;
  ModemService(const ModemService&) = delete;
  ModemService& operator=(const ModemService&) = delete;

  HRESULT Register(std::shared_ptr<FrameSink> sink, const radio::RegisterFrame& frame, HandleId* pId) override
      OSTRID_EXCLUDES(m_mutex);
  void Unregister(HandleId id) override OSTRID_EXCLUDES(m_mutex);
  void Submit(HandleId id, const radio::SubmitFrame& frame) override OSTRID_EXCLUDES(m_mutex);
  void Delivered(HandleId id, const radio::DeliveredFrame& frame) override OSTRID_EXCLUDES(m_mutex);

  // Runs the modem on the calling thread until Stop.
  void Run() OSTRID_EXCLUDES(m_mutex);
  // Makes Run return soon; any thread may call it.
  void Stop() OSTRID_EXCLUDES(m_mutex);

 private:
  struct Handle {
    std::shared_ptr<FrameSink> sink;
    std::uint32_t classes = 0;
  };
  // A message handed to the handles, until every one answered.
  struct Delivery {
    coding::Bytes tpdu;
    bool stored = false;  // read from storage (deleted afterwards) or +CMT (acknowledged)
    int index = -1;
    std::uint64_t session = 0;  // the port's opening it came in
    bool handed = false;
    std::set<HandleId> waiting;
    bool taken = false;
    bool refusedFull = false;
    std::string reason;  // the refusal's, for the log
  };
  struct Job {
    enum class Kind { kSend, kSettle, kRead, kSweep } kind = Kind::kSend;
    HandleId handle = 0;
    std::uint32_t commandId = 0;
    coding::Bytes tpdu;
    std::uint32_t deliveryId = 0;
    int index = -1;
  };
  // How waiting for the modem ended.
  enum class Wait { kDone, kPrompt, kTimeout, kLost, kStopped, kWoken };

  void Log(const std::string& line) const { m_log(line); }
  void Wake();
  void HandOut(std::uint32_t id, Delivery* delivery) OSTRID_REQUIRES(m_mutex);
  void AddDelivery(coding::Bytes tpdu, bool stored, int index) OSTRID_EXCLUDES(m_mutex);
  void SendResult(HandleId handle, std::uint32_t commandId, std::uint32_t code, std::uint32_t word)
      OSTRID_EXCLUDES(m_mutex);
  bool Stopping() OSTRID_EXCLUDES(m_mutex);

  // The modem thread's own.
  bool Write(const std::string& bytes, const std::string& shown);
  Wait Await(std::chrono::steady_clock::time_point deadline, modem::Response* pResponse);
  void OnUnsolicited(const modem::Unsolicited& unsolicited);
  Wait Command(const std::string& command, modem::Response* pResponse, std::chrono::milliseconds timeout = {});
  bool StartUp();
  bool ChooseIndications();
  bool Sweep();
  // Notes that a stored message stays in the modem's storage: a sweep comes
  // after the current retry wait.
  void Kept(std::uint32_t deliveryId, const std::string& reason);
  // The idle wait's end: the retry sweep's time when it comes sooner.
  std::chrono::steady_clock::time_point IdleDeadline() const;
  bool RunJob(const Job& job);
  bool SendJob(const Job& job);
  bool SettleJob(const Job& job);
  bool ReadJob(const Job& job);
  void ServeOpenPort();

  const ModemOptions m_options;
  const std::function<void(const std::string&)> m_log;
  platform::UniqueFd m_wake;  // an eventfd: jobs are waiting

  platform::Mutex m_mutex;
  std::map<HandleId, Handle> m_handles OSTRID_GUARDED_BY(m_mutex);
  HandleId m_nextHandle OSTRID_GUARDED_BY(m_mutex) = 1;
  std::deque<Job> m_jobs OSTRID_GUARDED_BY(m_mutex);
  std::map<std::uint32_t, Delivery> m_deliveries OSTRID_GUARDED_BY(m_mutex);
  std::uint32_t m_nextDelivery OSTRID_GUARDED_BY(m_mutex) = 1;
  std::uint64_t m_session OSTRID_GUARDED_BY(m_mutex) = 0;
  bool m_bStopping OSTRID_GUARDED_BY(m_mutex) = false;
  // A stored message stays in the modem's storage, not yet offered again.
  bool m_bKept OSTRID_GUARDED_BY(m_mutex) = false;

  // Touched by the modem thread only.
  platform::UniqueFd m_fd;
  modem::AtReader m_reader;
  modem::Indications m_indications;
  bool m_bCnma = false;                                            // +CMT is acknowledged with AT+CNMA
  std::optional<std::chrono::steady_clock::time_point> m_sweepAt;  // the retry sweep, when one is due
  std::chrono::milliseconds m_retryWait{0};                        // the wait before the next one
};

}  // namespace simnet
