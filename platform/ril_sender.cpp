#include "platform/ril_sender.h"

#include <cstring>
#include <new>

namespace ril {

namespace {

using Clock = std::chrono::steady_clock;

// RIL_SendMsg's block: the tag, then the record.
struct SendBlock {
  DWORD dwTag;
  RILMESSAGE msg;
};
static_assert(sizeof(SendBlock) == RIL_SENDMSG_BLOCK_SIZE);

bool StopsTheWalk(IndexWalk walk, HRESULT hr) {
  return walk == IndexWalk::kUntilRadioAway && (hr == RIL_E_RADIONOTAVAILABLE || hr == E_NOTIMPL);
}

}  // namespace

Sender::Sender(const Calls& calls, std::chrono::milliseconds resultTimeout)
    : m_calls(calls), m_resultTimeout(resultTimeout) {}

HRESULT Sender::Register(IndexWalk walk, const std::function<void(DWORD dwIndex, HRESULT hr)>& onRefused) {
  HRESULT hr = E_FAIL;
  for (DWORD dwIndex = kFirstIndex; dwIndex <= kLastIndex; ++dwIndex) {
    hr = m_calls.pfnInitialize(dwIndex, &Sender::OnResult, nullptr, 0, reinterpret_cast<std::uintptr_t>(this), &m_hRil);
    if (SUCCEEDED(hr)) return hr;
    m_hRil = nullptr;
    if (onRefused) onRefused(dwIndex, hr);
    if (StopsTheWalk(walk, hr)) break;
  }
  return hr;
}

Outcome Sender::Send(const RILMESSAGE& msg) {
  SendBlock block;
  block.dwTag = RIL_SENDMSG_BLOCK_TAG;
  std::memcpy(&block.msg, &msg, sizeof msg);
  {
    platform::MutexLock lock(&m_mutex);
    ++m_nSending;
  }
  // No lock across the call (see the header).
  const HRESULT id = m_calls.pfnSendMsg(m_hRil, &block, RIL_SENDMSG_BLOCK_SIZE);
  platform::MutexLock lock(&m_mutex);
  if (FAILED(id)) {
    EndSend();
    return Outcome{Outcome::Kind::kRefused, id};
  }
  const Outcome outcome = Collect(id);
  EndSend();
  return outcome;
}

Outcome Sender::Collect(HRESULT commandId) {
  const Clock::time_point deadline = Clock::now() + m_resultTimeout;
  for (;;) {
    auto it = m_answers.find(commandId);
    if (it != m_answers.end()) {
      const Outcome outcome = it->second;
      m_answers.erase(it);
      return outcome;
    }
    if (m_bClosed) return Outcome{Outcome::Kind::kClosed, kClosedWhileWaiting, commandId};
    if (Clock::now() >= deadline) return Outcome{Outcome::Kind::kNoAnswer, kNoAnswer, commandId};
    m_cv.WaitUntil(&m_mutex, deadline);
  }
}

void Sender::EndSend() {
  if (--m_nSending == 0) m_answers.clear();
}

void Sender::Close() {
  {
    platform::MutexLock lock(&m_mutex);
    if (m_bClosed) return;
  }
  // The RIL runs no callback of the handle once this returns.
  if (m_hRil != nullptr) m_calls.pfnDeinitialize(m_hRil);
  platform::MutexLock lock(&m_mutex);
  m_bClosed = true;
  m_cv.NotifyAll();
}

void Sender::OnResult(DWORD dwCode, HRESULT hrCmdID, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
  auto* self = reinterpret_cast<Sender*>(dwParam);
  if (self == nullptr) return;
  Outcome outcome{Outcome::Kind::kAnswered, E_FAIL, hrCmdID, dwCode};
  outcome.hasWord = lpData != nullptr && cbData >= sizeof outcome.word;
  if (outcome.hasWord) std::memcpy(&outcome.word, lpData, sizeof outcome.word);
  const auto hrWord = static_cast<HRESULT>(outcome.word);
  if (dwCode == RIL_RESULT_OK) {
    outcome.hr = S_OK;
  } else if (dwCode == RIL_RESULT_ERROR && outcome.hasWord && FAILED(hrWord)) {
    outcome.hr = hrWord;
  }
  platform::MutexLock lock(&self->m_mutex);
  if (self->m_nSending == 0) return;  // nobody would collect it
  try {
    self->m_answers[hrCmdID] = outcome;
  } catch (const std::bad_alloc&) {
    return;  // its send runs into the time limit; a callback must not throw
  }
  self->m_cv.NotifyAll();
}

}  // namespace ril
