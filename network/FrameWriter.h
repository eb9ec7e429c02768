// The writing half of one of the network's socket connections: a bounded
// queue of whole frames and the thread that writes them, so whoever sends
// never waits for a slow peer. The radio links and the gateway's link use it.
//
// Contract:
// - Send and TrySend never block on the socket. At most `maxQueuedBytes`
//   wait to be written. A frame that does not fit through Send calls
//   `onFull` (when given) and then closes the writer; TrySend refuses the
//   frames that do not fit and keeps it open.
// - Frames are written whole and in the order they were queued. Once
//   closed (Close, a failed write, or FinishAfterWrites with the queue
//   written), what still waits is dropped, later frames are dropped
//   silently, and the socket is shut down both ways, which wakes whoever
//   reads it.
// - `ended` (when given) is called once from the writer thread after it
//   stopped writing and shut the socket down; Ended turns true after it.
// - The writer does not own the socket: it must stay open until Join
//   returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/thread_annotations.h"

namespace simnet {

class FrameWriter {
 public:
  // Writes to the connected socket `fd`. `onFull` and `ended` may be empty;
  // both are called without the writer's lock, so they may call back into it.
  FrameWriter(int fd, std::size_t maxQueuedBytes, std::function<void()> onFull, std::function<void()> ended);
  // Closes and joins.
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Starts the writer thread. Frames may be queued before.
  void Start();
  // Queues a frame (see the contract).
  void Send(coding::Bytes frame) OSTRID_EXCLUDES(m_mutex);
  // Queues every frame when all fit, else none (the writer stays open).
  // True also when closed, which drops what it is given.
  bool TrySend(std::vector<coding::Bytes> frames) OSTRID_EXCLUDES(m_mutex);
  // Closes once what is queued now and later is written and the queue runs
  // empty.
  void FinishAfterWrites() OSTRID_EXCLUDES(m_mutex);
  // Closes now: drops what waits and shuts the socket down. Any thread, any
  // number of times.
  void Close() OSTRID_EXCLUDES(m_mutex);
  // True once the writer thread has ended (after `ended`).
  bool Ended() const { return m_bEnded; }
  // Waits for the writer thread, when started.
  void Join();

 private:
  void WriteLoop() OSTRID_EXCLUDES(m_mutex);

  const int m_fd;
  const std::size_t m_maxQueuedBytes;
  const std::function<void()> m_onFull;
  const std::function<void()> m_ended;

  platform::Mutex m_mutex;
  platform::CondVar m_queued;  // a frame queued, finishing, or closed
  std::deque<coding::Bytes> m_queue OSTRID_GUARDED_BY(m_mutex);
  std::size_t m_queuedBytes OSTRID_GUARDED_BY(m_mutex) = 0;
  bool m_bClosed OSTRID_GUARDED_BY(m_mutex) = false;
  bool m_bFinishing OSTRID_GUARDED_BY(m_mutex) = false;

  std::thread m_thread;
  std::atomic<bool> m_bEnded{false};
};

}  // namespace simnet
