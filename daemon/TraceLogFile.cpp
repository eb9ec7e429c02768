// The trace log file (see TraceLogFile.h).
//
// One process-wide file sink, never destroyed, so that logging during static
// destruction stays safe. Opening and closing are serialised by the file's
// own mutex; the log's mutex is taken only to install and remove the sink,
// so a line being written always finds the file open.
#include "daemon/TraceLogFile.h"

#include <string>

#include "core/TraceLog.h"
#include "daemon/RegUtil.h"
#include "platform/annotated_mutex.h"
#include "platform/files.h"
#include "utils/FileOutputStream.h"
#include "utils/FileUtil.h"

namespace {

class FileSink final : public TraceSink {
 public:
  void Write(const WCHAR* pUnits, int nLength) override {
    m_file.Write(pUnits, nLength * static_cast<int>(sizeof(WCHAR)));
  }
  void Flush() override { m_file.Flush(); }

  FileOutputStream& File() { return m_file; }

 private:
  FileOutputStream m_file;
};

// The sink's file is opened and closed under `mutex` while it is not
// installed, and written and flushed under the log's own mutex while it is.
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
    if (GetSettingDword(u"TraceLog") != 1) return false;

    std::u16string strPath = GetSettingString(u"Ostrid_Dir");
    strPath += u'\\';
    if (pszFileName != nullptr) strPath += pszFileName;

    FileOutputStream& file = state.sink.File();
    bool bExisted = PathUtil::CheckFileExistence(strPath);
    if (!file.Create(strPath, OPEN_ALWAYS)) return false;
    try {
      // An existing file that is empty gets its byte-order mark like a new one.
      if (bExisted && !bTruncate && file.GetSize() > 0) {
        file.Seek(0, FILE_END);
      } else {
        if (bExisted) file.Resize(0);
        static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        file.Write(kByteOrderMark, 2);
      }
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
  try {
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
