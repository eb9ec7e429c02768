// The trace log file (see TraceLogFile.h).
//
// One process-wide file sink, never destroyed, so that logging during static
// destruction stays safe. Opening and closing are serialised by the file's
// own mutex; the log's mutex is taken only to install and remove the sink,
// so a line being written always finds the file open.
//
// The sink's Write runs under the log's mutex, one line at a time, and keeps
// the size count and the cut state. Its Flush only wakes the syncer thread,
// which flushes without holding any lock that a logging thread needs: a slow
// disk delays nobody but the syncer. The file is opened before the syncer
// starts and closed after it has ended, so the syncer and the writers only
// ever read the file object.
#include "daemon/TraceLogFile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/FormatString.h"
#include "core/TraceLog.h"
#include "daemon/RegUtil.h"
#include "daemon/SmsEventLog.h"
#include "platform/annotated_mutex.h"
#include "platform/files.h"
#include "utils/FileOutputStream.h"
#include "utils/FileUtil.h"

namespace {

// True on the syncer thread while it flushes: the ERROR line that reports a
// failed flush must not ask for another one.
thread_local bool t_bSyncing = false;

// Flushes one file in the background when asked, at most once per interval.
class Syncer {
 public:
  // Starts the thread, which calls flush when asked; what flush uses must
  // stay valid until Stop has returned. Throws std::system_error when no
  // thread can be started.
  void Start(std::function<void()> flush) {
    platform::MutexLock lock(&m_mutex);
    m_bWanted = false;
    m_bStop = false;
    m_thread = std::thread([this, flush = std::move(flush)] { Run(flush); });
  }

  // Asks for a flush; cheap, never waits for the disk.
  void Request() {
    platform::MutexLock lock(&m_mutex);
    if (m_bWanted) return;
    m_bWanted = true;
    m_wake.NotifyOne();
  }

  // Ends the thread and waits for it; a flush in progress is finished first.
  void Stop() {
    {
      platform::MutexLock lock(&m_mutex);
      m_bStop = true;
      m_wake.NotifyOne();
    }
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run(const std::function<void()>& flush) {
    platform::MutexLock lock(&m_mutex);
    for (;;) {
      while (!m_bWanted && !m_bStop) m_wake.Wait(&m_mutex);
      if (m_bStop) return;
      m_bWanted = false;
      lock.Unlock();
      t_bSyncing = true;
      flush();
      t_bSyncing = false;
      lock.Lock();
      // ERROR lines logged meanwhile share the next flush.
      const auto deadline = std::chrono::steady_clock::now() + kTraceLogSyncInterval;
      while (!m_bStop && m_wake.WaitUntil(&m_mutex, deadline)) {
      }
    }
  }

  platform::Mutex m_mutex;
  platform::CondVar m_wake;
  bool m_bWanted OSTRID_GUARDED_BY(m_mutex) = false;
  bool m_bStop OSTRID_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

class FileSink final : public TraceSink {
 public:
  // Prepares the count and the closing line for a file that holds
  // ullSize bytes and may grow to dwMaxBytes.
  void Reset(std::uint64_t ullSize, DWORD dwMaxBytes) {
    m_ullSize = ullSize;
    m_ullLimit = dwMaxBytes;
    m_bCut = false;
    m_strClosingLine.clear();
    std::string strClosing = TraceLog_LevelTag(TRACE_LEVEL_WARN);
    strClosing += '[';
    strClosing += kTraceLogLimitFunction;
    strClosing += ']';
    strClosing += FormatStringA(kTraceLogLimitFormat, static_cast<unsigned>(dwMaxBytes));
    strClosing += '\n';
    for (char c : strClosing) m_strClosingLine.push_back(static_cast<unsigned char>(c));
  }

  void Write(const WCHAR* pUnits, int nLength) override {
    if (m_bCut) return;
    const std::uint64_t ullBytes = static_cast<std::uint64_t>(nLength) * sizeof(WCHAR);
    if (m_ullSize + ullBytes + ClosingBytes() > m_ullLimit) {
      WriteClosingLine();
      return;
    }
    WriteBytes(pUnits, ullBytes);
  }

  void Flush() override {
    if (!t_bSyncing) m_syncer.Request();
  }

  // Flushes what was written since the last flush (a failure is reported by
  // the file). Runs on the syncer's thread, and for the close once the
  // syncer has stopped.
  void FlushIfWritten() {
    if (m_bUnsynced.exchange(false)) m_file.Flush();
  }

  FileOutputStream& File() { return m_file; }
  Syncer& GetSyncer() { return m_syncer; }

 private:
  std::uint64_t ClosingBytes() const { return m_strClosingLine.size() * sizeof(WCHAR); }

  // Counted first: a write that fails part-way still counts in full, so the
  // count never falls short of the file.
  void WriteBytes(const void* pBytes, std::uint64_t ullBytes) {
    m_ullSize += ullBytes;
    m_bUnsynced.store(true);
    m_file.Write(pBytes, static_cast<int>(ullBytes));
  }

  void WriteClosingLine() {
    m_bCut = true;
    TraceLog_OutputDebug(m_strClosingLine.c_str(), static_cast<int>(m_strClosingLine.size()));
    // Only a file appended to past its limit has no room left for it.
    if (m_ullSize + ClosingBytes() <= m_ullLimit || m_ullSize <= 2) WriteBytes(m_strClosingLine.data(), ClosingBytes());
  }

  FileOutputStream m_file;
  Syncer m_syncer;
  // Written since the last flush (by the writers, read by the syncer's flush
  // and the close).
  std::atomic<bool> m_bUnsynced{false};
  // The rest is used under the log's mutex, or while the sink is not
  // installed.
  std::uint64_t m_ullSize = 0;
  std::uint64_t m_ullLimit = kTraceLogDefaultMaxBytes;
  bool m_bCut = false;
  std::u16string m_strClosingLine;
};

// The sink's file is opened and closed under `mutex` while it is not
// installed, and written under the log's own mutex while it is.
struct FileState {
  platform::Mutex mutex;  // serialises Init and Uninit
  FileSink sink;
  bool bOpen OSTRID_GUARDED_BY(mutex) = false;
};

FileState& State() {
  static FileState* const pState = new FileState;
  return *pState;
}

}  // namespace

bool TraceLog_Init(const WCHAR* pszFileName, bool bTruncate) {
  FileState& state = State();
  platform::MutexLock lock(&state.mutex);
  if (state.bOpen) return true;
  try {
    // The SmsEvent lines follow their setting whether the file opens or not.
    SmsEventLog_SetEnabled(TraceLogSmsEventsOn());
    if (GetSettingDword(u"TraceLog") != 1) return false;

    std::u16string strPath = GetSettingString(u"Ostrid_Dir");
    strPath += u'\\';
    if (pszFileName != nullptr) strPath += pszFileName;
    DWORD dwMaxBytes = GetSettingDword(kTraceLogMaxBytesSetting);
    if (dwMaxBytes == 0) dwMaxBytes = kTraceLogDefaultMaxBytes;

    FileOutputStream& file = state.sink.File();
    bool bExisted = PathUtil::CheckFileExistence(strPath);
    if (!file.Create(strPath, OPEN_ALWAYS)) return false;
    try {
      // An existing file that is empty gets its byte-order mark like a new one.
      int nSize = bExisted && !bTruncate ? file.GetSize() : 0;
      if (nSize > 0) {
        file.Seek(0, FILE_END);
      } else {
        if (bExisted) file.Resize(0);
        static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        file.Write(kByteOrderMark, 2);
        nSize = 2;
      }
      state.sink.Reset(static_cast<std::uint64_t>(nSize), dwMaxBytes);
      state.sink.GetSyncer().Start([&state] { state.sink.FlushIfWritten(); });
    } catch (...) {
      // A file that could not be prepared is not left half open.
      file.Close();
      throw;
    }
    TraceLog_SetSink(&state.sink);
    state.bOpen = true;
    return true;
  } catch (...) {
    TraceLog_PrintCaught("TraceLog_Init", 64);
    return false;
  }
}

void TraceLog_Uninit() {
  FileState& state = State();
  platform::MutexLock lock(&state.mutex);
  if (!state.bOpen) return;
  state.bOpen = false;
  TraceLog_SetSink(nullptr);
  state.sink.GetSyncer().Stop();
  try {
    state.sink.FlushIfWritten();
    state.sink.File().Close();
  } catch (...) {
    TraceLog_PrintCaught("TraceLog_Uninit", 99);
  }
}

bool TraceLog_IsOpen() {
  FileState& state = State();
  platform::MutexLock lock(&state.mutex);
  return state.bOpen;
}

HANDLE TraceLog_FileHandleForTest() {
  FileState& state = State();
  platform::MutexLock lock(&state.mutex);
  return state.bOpen ? state.sink.File().GetHandle() : nullptr;
}
