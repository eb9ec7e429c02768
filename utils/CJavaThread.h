// CJavaThread: the base of the daemon's threads. A thread object has a name
// (shown in its log lines), a fixed stack reservation, a suspended start and
// a thread entry that catches everything `run` throws, logs it with the
// name, then calls `finalize` and, for a self-deleting object, deletes it.
//
// The object has no lock: `start` and `resume` belong to the creating
// thread; `run`, `finalize` and the self-deletion happen on the new thread.
// Once a self-deleting thread has been started and resumed, its creator must
// not touch the object again. `clear` and the destructor only release the
// handle: a running thread goes on.
#pragma once

#include <atomic>
#include <string>

#include "platform/win_types.h"

class CJavaThread {
 public:
  // The states of a thread object.
  static constexpr int STATE_NOT_RUNNING = 0;  // new, ended or cleared
  static constexpr int STATE_SUSPENDED = 1;    // created, waiting for resume
  static constexpr int STATE_RESUMED = 2;
  // The start mode that resumes the thread at once (the daemon's only one).
  static constexpr int START_RESUMED = 2;

  CJavaThread(const std::string& strName, DWORD dwStackSize, bool bSelfDelete);
  // `clear`; neither waits for nor stops the thread.
  virtual ~CJavaThread();
  CJavaThread(const CJavaThread&) = delete;
  CJavaThread& operator=(const CJavaThread&) = delete;

  // Creates the thread suspended (closing the handle of an earlier thread
  // first, which throws HresultException when that close fails); mode
  // START_RESUMED resumes it at once, any other leaves it suspended.
  void start(int nMode);
  // Lets a suspended thread run; does nothing when already resumed. A failure
  // is logged, not thrown.
  void resume();
  // Releases the thread handle and resets the object (id 0, name emptied,
  // state not running). A failure to close is logged, not thrown.
  void clear();

  // The thread entry given to the system; `pParam` is the object. Returns 0.
  static DWORD ThreadRunProc(void* pParam);

  int getState() const { return m_nState.load(); }
  DWORD getThreadId() const { return m_dwThreadId; }
  HANDLE getThreadHandle() const { return m_hThread; }

 protected:
  // The thread's work.
  virtual void run() = 0;
  // Called on the thread after `run` has ended, whatever way it ended.
  virtual void finalize() = 0;

 private:
  HANDLE m_hThread;
  DWORD m_dwThreadId;
  // Atomic: the new thread writes it as it ends while its creator may read it.
  std::atomic<int> m_nState;
  bool m_bSelfDelete;
  std::string m_strName;
  DWORD m_dwStackSize;
};
