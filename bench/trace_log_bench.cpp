// Cost of one bounded log call: with the log file closed (the line goes only
// to the debug output), and with it open, for an INFO line and for an ERROR
// line (which asks the file for a flush), and once the file has reached its
// size limit. The debug output, standard error,
// goes to /dev/null while the benchmarks run; the device root is a fresh
// directory under the system's temporary directory, on whatever file system
// that is.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/TraceLog.h"
#include "daemon/TraceLogFile.h"
#include "platform/registry.h"

namespace {

// A fresh device whose settings turn the log on, with standard error sent to
// /dev/null; both undone at the end of the scope.
class LogDevice {
 public:
  // dwMaxBytes: the TraceLogMaxBytes setting.
  explicit LogDevice(DWORD dwMaxBytes = 0xFFFFFFFFu) {
    m_strRoot = (std::filesystem::temp_directory_path() / "ostrid-bench-XXXXXX").string();
    if (mkdtemp(m_strRoot.data()) == nullptr) {
      m_strRoot.clear();
      return;
    }
    setenv("OSTRID_DEVICE", m_strRoot.c_str(), 1);
    HKEY hKey = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Ostrid", 0, nullptr, 0, 0, nullptr, &hKey, nullptr);
    DWORD dwOn = 1;
    RegSetValueExW(hKey, u"TraceLog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwOn), sizeof dwOn);
    RegSetValueExW(hKey, u"TraceLogMaxBytes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwMaxBytes),
                   sizeof dwMaxBytes);
    RegCloseKey(hKey);
    std::filesystem::create_directories(m_strRoot + "/fs");
    m_nSavedStderr = dup(STDERR_FILENO);
    int nNull = open("/dev/null", O_WRONLY);
    if (nNull >= 0) {
      dup2(nNull, STDERR_FILENO);
      close(nNull);
    }
  }
  ~LogDevice() {
    TraceLog_Uninit();
    if (m_nSavedStderr >= 0) {
      dup2(m_nSavedStderr, STDERR_FILENO);
      close(m_nSavedStderr);
    }
    if (!m_strRoot.empty()) std::filesystem::remove_all(m_strRoot);
  }
  LogDevice(const LogDevice&) = delete;
  LogDevice& operator=(const LogDevice&) = delete;

  bool Ready() const { return !m_strRoot.empty(); }

 private:
  std::string m_strRoot;
  int m_nSavedStderr = -1;
};

// By default the largest limit, so that every line of the run reaches the
// file.
void LogLines(benchmark::State& state, int nLevel, bool bOpen, DWORD dwMaxBytes = 0xFFFFFFFFu) {
  LogDevice device(dwMaxBytes);
  if (!device.Ready()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  if (bOpen && !TraceLog_Init(u"OstridDaemon.log.txt", true)) {
    state.SkipWithError("the log did not open");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    TraceLog_Printf(nLevel, "DaemonIpcPacketProcessor::ProcessPacket", false, true,
                    "Error connType=%d, not implemented", ++n & 0xFF);
  }
}

void BM_LogLineLogClosed(benchmark::State& state) { LogLines(state, TRACE_LEVEL_ERROR, false); }
BENCHMARK(BM_LogLineLogClosed);

void BM_InfoLineLogOpen(benchmark::State& state) { LogLines(state, TRACE_LEVEL_INFO, true); }
BENCHMARK(BM_InfoLineLogOpen);

void BM_ErrorLineLogOpen(benchmark::State& state) { LogLines(state, TRACE_LEVEL_ERROR, true); }
BENCHMARK(BM_ErrorLineLogOpen);

// The file took its first lines and its closing line; the rest go to the
// debug output only.
void BM_ErrorLineLogPastItsLimit(benchmark::State& state) { LogLines(state, TRACE_LEVEL_ERROR, true, 4096); }
BENCHMARK(BM_ErrorLineLogPastItsLimit);

// Four threads logging ERROR lines at once: how far the flush serialises
// them.
void BM_ErrorLineLogOpenThreads(benchmark::State& state) {
  static LogDevice* pDevice = nullptr;
  if (state.thread_index() == 0) {
    pDevice = new LogDevice;
    TraceLog_Init(u"OstridDaemon.log.txt", true);
  }
  int n = 0;
  for (auto _ : state) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "DaemonIpcPacketProcessor::ProcessPacket", false, true,
                    "Error connType=%d, not implemented", ++n & 0xFF);
  }
  if (state.thread_index() == 0) {
    delete pDevice;
    pDevice = nullptr;
  }
}
BENCHMARK(BM_ErrorLineLogOpenThreads)->Threads(4)->UseRealTime();

}  // namespace
