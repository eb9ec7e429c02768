// One RIL handle's state machine (see ril_handle.h).
#include "platform/ril_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/ril_record.h"
#include "platform/tpdu.h"

namespace ril {

namespace {

using Clock = std::chrono::steady_clock;

// How long Submit waits for the radio to accept or refuse a submit.
constexpr auto kAckTimeout = std::chrono::seconds(10);
// The pause before each attempt to reach a radio that went away.
constexpr int kRetryMs = 250;
// The answer to a TPDU that cannot be decoded; its reason names the field.
constexpr HRESULT kUndecodable = E_INVALIDARG;

// Fresh positive command ids, shared by every handle of the process.
std::uint32_t NextCommandId() {
  static std::atomic<std::uint32_t> s_last{0};
  std::uint32_t last = s_last.load();
  std::uint32_t next;
  do {
    next = last % 0x7FFFFFFFu + 1;
  } while (!s_last.compare_exchange_weak(last, next));
  return next;
}

// Waits timeoutMs for fd to turn readable: true when it did (or poll
// failed), false when the time ran out.
bool WaitWake(int fd, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd wake{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int n = ::poll(&wake, 1, static_cast<int>(left < 0 ? 0 : left));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return true;
    return false;
  }
}

// The answer the notify callback running on this thread chose; absent
// outside a callback.
thread_local std::optional<HRESULT> t_notifyResult;

}  // namespace

HRESULT SetNotifyResult(HRESULT hrResult) {
  if (!t_notifyResult) return E_FAIL;
  if (hrResult != S_OK && hrResult != RIL_E_MEMORYCAPACITYEXCEEDED) return E_INVALIDARG;
  *t_notifyResult = hrResult;
  return S_OK;
}

HRESULT Handle::Create(Config config, std::unique_ptr<Radio> radio, std::shared_ptr<Handle>* pHandle) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return E_FAIL;
  platform::UniqueFd wakeRead(wake[0]);
  platform::UniqueFd wakeWrite(wake[1]);

  std::unique_ptr<Connection> connection;
  HRESULT hr = radio->Connect(config.registration, -1, &connection);
  if (FAILED(hr)) return hr;

  std::shared_ptr<Handle> handle;
  try {
    handle = std::make_shared<Handle>(std::move(config), std::move(radio), std::move(connection), std::move(wakeRead),
                                      std::move(wakeWrite));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  try {
    // The thread holds the handle until it ends.
    handle->m_thread = std::thread([handle] { handle->Run(); });
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  handle->m_threadId = handle->m_thread.get_id();
  *pHandle = std::move(handle);
  return S_OK;
}

Handle::Handle(Config config, std::unique_ptr<Radio> radio, std::unique_ptr<Connection> connection,
               platform::UniqueFd wakeRead, platform::UniqueFd wakeWrite)
    : m_config(std::move(config)),
      m_radio(std::move(radio)),
      m_wakeRead(std::move(wakeRead)),
      m_wakeWrite(std::move(wakeWrite)),
      m_connection(std::move(connection)) {
  platform::MutexLock write(&m_writeMutex);
  m_writer = m_connection.get();
}

void Handle::Open() {
  platform::MutexLock lock(&m_mutex);
  m_bOpen = true;
  m_cv.NotifyAll();
}

HRESULT Handle::Submit(coding::Bytes tpdu) {
  if (std::this_thread::get_id() == m_threadId) return E_FAIL;
  const radio::SubmitFrame submit{NextCommandId(), std::move(tpdu)};
  const std::uint32_t id = submit.commandId;
  {
    platform::MutexLock write(&m_writeMutex);
    if (m_writer == nullptr) return RIL_E_RADIONOTAVAILABLE;
    {
      platform::MutexLock lock(&m_mutex);
      if (m_bStopping) return RIL_E_RADIONOTAVAILABLE;
      // Before the frame goes, so that an answer however early finds it.
      m_commands[id] = Command{};
    }
    if (!m_writer->Send(submit)) {
      // The thread sees the connection end and reconnects.
      m_writer->Break();
      platform::MutexLock lock(&m_mutex);
      m_commands.erase(id);
      return RIL_E_RADIONOTAVAILABLE;
    }
  }
  platform::MutexLock lock(&m_mutex);
  const Clock::time_point deadline = Clock::now() + kAckTimeout;
  for (;;) {
    auto it = m_commands.find(id);
    // Gone: its result has been reported.
    if (it == m_commands.end() || it->second.state == Command::kAccepted) return static_cast<HRESULT>(id);
    if (it->second.state == Command::kRefused) {
      HRESULT hr = it->second.hr;
      m_commands.erase(it);
      return hr;
    }
    if (m_bStopping || Clock::now() >= deadline) {
      // Whatever the radio says about it later is ignored.
      const bool bAnswered = it->second.state == Command::kAnswered;
      m_commands.erase(it);
      return bAnswered ? static_cast<HRESULT>(id) : RIL_E_RADIONOTAVAILABLE;
    }
    m_cv.WaitUntil(&m_mutex, deadline);
  }
}

HRESULT Handle::MemoryAvailable() {
  platform::MutexLock write(&m_writeMutex);
  if (m_writer == nullptr || Stopping()) return RIL_E_RADIONOTAVAILABLE;
  if (!m_writer->TakesMemoryAvailable()) return S_FALSE;
  {
    // A delivery being answered may be the refusal this notice follows: the
    // notice goes after its answer, or the radio would back off after it.
    platform::MutexLock lock(&m_mutex);
    if (m_bDelivering) {
      m_bNoticeAfterAnswer = true;
      return S_OK;
    }
  }
  if (!m_writer->SendMemoryAvailable()) {
    // The thread sees the connection end and reconnects.
    m_writer->Break();
    return RIL_E_RADIONOTAVAILABLE;
  }
  return S_OK;
}

void Handle::Close() {
  {
    platform::MutexLock lock(&m_mutex);
    m_bStopping = true;
    m_cv.NotifyAll();
  }
  const std::uint8_t byte = 1;
  ssize_t n;
  do {
    n = ::write(m_wakeWrite.Get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (std::this_thread::get_id() == m_threadId) {
    m_thread.detach();
  } else if (m_thread.joinable()) {
    m_thread.join();
  }
}

bool Handle::Stopping() {
  platform::MutexLock lock(&m_mutex);
  return m_bStopping;
}

// The thread: serves the connection, and a new one whenever it ends.
void Handle::Run() {
  {
    platform::MutexLock lock(&m_mutex);
    while (!m_bOpen && !m_bStopping) m_cv.Wait(&m_mutex);
  }
  while (!Stopping()) {
    if (!m_connection) {
      if (WaitWake(m_wakeRead.Get(), kRetryMs)) continue;
      std::unique_ptr<Connection> connection;
      if (FAILED(m_radio->Connect(m_config.registration, m_wakeRead.Get(), &connection))) continue;
      m_connection = std::move(connection);
      platform::MutexLock write(&m_writeMutex);
      m_writer = m_connection.get();
    }
    if (Serve() == End::kStopped) break;
    Drop();
  }
  platform::MutexLock write(&m_writeMutex);
  m_writer = nullptr;
  m_connection.reset();
}

// Handles what the radio sends until the connection ends or the handle is
// closed.
Handle::End Handle::Serve() {
  for (;;) {
    Event event = m_connection->Next(m_wakeRead.Get());
    if (std::holds_alternative<Woken>(event)) return End::kStopped;
    if (std::holds_alternative<Ended>(event)) return End::kDropped;
    if (Stopping()) return End::kStopped;
    if (const auto* ack = std::get_if<radio::SubmitAckFrame>(&event)) {
      OnAck(*ack);
    } else if (const auto* result = std::get_if<radio::SendResultFrame>(&event)) {
      OnResult(*result);
    } else if (!OnDeliver(std::get<radio::DeliverFrame>(event))) {
      return End::kDropped;
    }
  }
}

void Handle::OnAck(const radio::SubmitAckFrame& ack) {
  platform::MutexLock lock(&m_mutex);
  auto it = m_commands.find(ack.commandId);
  if (it == m_commands.end()) return;
  if (it->second.state == Command::kAwaitingAck) {
    it->second.state = SUCCEEDED(ack.hr) ? Command::kAccepted : Command::kRefused;
    it->second.hr = ack.hr;
  } else if (it->second.state == Command::kAnswered) {
    m_commands.erase(it);
  }
  m_cv.NotifyAll();
}

void Handle::OnResult(const radio::SendResultFrame& result) {
  bool bKnown = false;
  {
    platform::MutexLock lock(&m_mutex);
    auto it = m_commands.find(result.commandId);
    if (it != m_commands.end() && it->second.state == Command::kAccepted) {
      m_commands.erase(it);
      bKnown = true;
    } else if (it != m_commands.end() && it->second.state == Command::kAwaitingAck) {
      // Ahead of its acknowledgement: the sender returns once that comes,
      // after this callback.
      it->second.state = Command::kAnswered;
      bKnown = true;
    }
  }
  if (bKnown) Result(result.code, result.commandId, result.word);
}

// Decodes a delivered TPDU, gives it to the notify callback, and answers as
// the callback chose (RIL_SetNotifyResult): false when the answer cannot be
// sent.
bool Handle::OnDeliver(const radio::DeliverFrame& deliver) {
  radio::DeliveredFrame answer{deliver.deliveryId, S_OK, {}};
  auto record = std::make_unique<RILMESSAGE>();
  if (std::optional<tpdu::Error> error = DecodeIncoming(deliver.tpdu, record.get())) {
    answer.hr = kUndecodable;
    answer.reason = error->Message();
  } else if ((m_config.registration.notificationClasses & RIL_NCLASS_MESSAGE) != 0 && m_config.pfnNotify) {
    {
      platform::MutexLock lock(&m_mutex);
      if (m_bStopping) return true;
      m_bDelivering = true;
    }
    t_notifyResult = S_OK;
    m_config.pfnNotify(RIL_NOTIFY_MESSAGE, record.get(), sizeof(RILMESSAGE), m_config.param);
    if (*t_notifyResult != S_OK) {
      answer.hr = *t_notifyResult;
      answer.reason = RIL_MEMORYCAPACITYEXCEEDED_REASON;
    }
    t_notifyResult.reset();
  }
  platform::MutexLock write(&m_writeMutex);
  const bool bAnswered = m_writer != nullptr && m_writer->Send(answer);
  bool bNotice = false;
  {
    platform::MutexLock lock(&m_mutex);
    m_bDelivering = false;
    bNotice = std::exchange(m_bNoticeAfterAnswer, false);
  }
  // A notice of the device's room asked for meanwhile (MemoryAvailable).
  if (bAnswered && bNotice && !m_writer->SendMemoryAvailable()) return false;
  return bAnswered;
}

// Runs the result callback unless the handle is being closed.
void Handle::Result(DWORD code, std::uint32_t commandId, DWORD word) {
  if (m_config.pfnResult == nullptr || Stopping()) return;
  m_config.pfnResult(code, static_cast<HRESULT>(commandId), &word, sizeof word, m_config.param);
}

// The connection ended: callers stop sending on it, a submit waiting for
// its acknowledgement fails, and an accepted one gets its result now as
// RIL_RESULT_ERROR with RIL_E_RADIONOTAVAILABLE (no answer can come for it
// any more).
void Handle::Drop() {
  std::vector<std::uint32_t> lost;
  {
    platform::MutexLock write(&m_writeMutex);
    m_writer = nullptr;
    platform::MutexLock lock(&m_mutex);
    for (auto it = m_commands.begin(); it != m_commands.end();) {
      switch (it->second.state) {
        case Command::kAccepted:
          lost.push_back(it->first);
          it = m_commands.erase(it);
          continue;
        case Command::kAnswered: it = m_commands.erase(it); continue;
        case Command::kAwaitingAck:
          it->second.state = Command::kRefused;
          it->second.hr = RIL_E_RADIONOTAVAILABLE;
          break;
        case Command::kRefused: break;
      }
      ++it;
    }
    m_cv.NotifyAll();
  }
  m_connection.reset();
  for (std::uint32_t id : lost) Result(RIL_RESULT_ERROR, id, static_cast<DWORD>(RIL_E_RADIONOTAVAILABLE));
}

}  // namespace ril
