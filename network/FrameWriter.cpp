// A connection's queued writer (see FrameWriter.h).
#include "network/FrameWriter.h"

#include <sys/socket.h>

#include <utility>

#include "platform/posix_io.h"

namespace simnet {

// Hands frames from any number of senders to one thread that writes them to the socket. Senders
// add to a queue under the mutex and signal m_queued; WriteLoop takes frames off the front and
// sends them with the mutex released. Closing sets a flag and shuts the socket down, which also
// ends a send in progress. Start must be called for anything to be written.
FrameWriter::FrameWriter(int fd, std::size_t maxQueuedBytes, std::function<void()> onFull, std::function<void()> ended)
    : m_fd(fd), m_maxQueuedBytes(maxQueuedBytes), m_onFull(std::move(onFull)), m_ended(std::move(ended)) {}

FrameWriter::~FrameWriter() {
  Close();
  Join();
}

void FrameWriter::Start() {
  m_thread = std::thread([this] { WriteLoop(); });
}

void FrameWriter::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void FrameWriter::Send(coding::Bytes frame) {
  {
    platform::MutexLock lock(&m_mutex);
    if (m_bClosed) return;
    // With a limit of 100 bytes and 90 waiting, a frame of 10 is queued and one of 11 closes the
    // writer. The frame being written no longer counts.
    if (m_queuedBytes + frame.size() <= m_maxQueuedBytes) {
      m_queuedBytes += frame.size();
      m_queue.push_back(std::move(frame));
      m_queued.NotifyAll();
      return;
    }
  }
  // The peer does not read what it is sent.
  if (m_onFull) m_onFull();
  Close();
}

bool FrameWriter::TrySend(std::vector<coding::Bytes> frames) {
  platform::MutexLock lock(&m_mutex);
  if (m_bClosed) return true;
  std::size_t size = 0;
  // The sum is checked and queued under one lock, so no other sender's frame gets between these.
  for (const coding::Bytes& frame : frames) size += frame.size();
  if (m_queuedBytes + size > m_maxQueuedBytes) return false;
  m_queuedBytes += size;
  for (coding::Bytes& frame : frames) m_queue.push_back(std::move(frame));
  m_queued.NotifyAll();
  return true;
}

void FrameWriter::FinishAfterWrites() {
  platform::MutexLock lock(&m_mutex);
  m_bFinishing = true;
  m_queued.NotifyAll();
}

void FrameWriter::Close() {
  {
    platform::MutexLock lock(&m_mutex);
    m_bClosed = true;
    m_queued.NotifyAll();
  }
  ::shutdown(m_fd, SHUT_RDWR);
}

void FrameWriter::WriteLoop() {
  platform::MutexLock lock(&m_mutex);
  while (!m_bClosed) {
    if (m_queue.empty()) {
      // Looked at only with an empty queue, so frames still waiting are written first.
      if (m_bFinishing) break;
      m_queued.Wait(&m_mutex);
      continue;
    }
    coding::Bytes frame = std::move(m_queue.front());
    m_queue.pop_front();
    m_queuedBytes -= frame.size();
    lock.Unlock();
    const bool bSent = platform::SendAll(m_fd, frame.data(), frame.size());
    lock.Lock();
    if (!bSent) break;
  }
  m_bClosed = true;
  m_queue.clear();
  m_queuedBytes = 0;
  // Released before the callback, which may call Close and take this mutex again.
  lock.Unlock();
  ::shutdown(m_fd, SHUT_RDWR);  // wakes the reader
  if (m_ended) m_ended();
  m_bEnded = true;
}

}  // namespace simnet
