// What writing the message store through to store.db costs, against the
// store in memory: per received message (stored, its time stamp recorded)
// and per read (the VM's ReadSmsMsg: find, take out), with the disk form's
// two durabilities (synchronous=NORMAL, FULL). Arg 0: in memory; 1: on
// disk, crash-safe; 2: on disk, synced for power loss. The store file lives
// in a fresh directory under the system's temporary directory (TMPDIR), so
// the figures for FULL are those of that file system.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/MsgStore.h"
#include "daemon/MsgStoreStartup.h"

namespace {

std::unique_ptr<SmsMsg> MakeMsg(LONGLONG llTimestamp) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = 5000;
  pMsg->m_nSrcPort = 16000;
  pMsg->m_llTimestamp = llTimestamp;
  pMsg->m_strAddress = u"+4471234567";
  pMsg->m_strText = u"Hello from the network, a message of an ordinary length for an SMS.";
  return pMsg;
}

// A store as the daemon's start-up makes it for the benchmark's argument,
// its file in a fresh directory that goes with it.
class BenchStore {
 public:
  explicit BenchStore(benchmark::State& state) {
    const int nMode = static_cast<int>(state.range(0));
    MsgStoreSettings settings;
    settings.bOnDisk = nMode != 0;
    settings.bSyncFull = nMode == 2;
    if (settings.bOnDisk) {
      m_dir = (std::filesystem::temp_directory_path() / "ostrid-bench-XXXXXX").string();
      if (mkdtemp(m_dir.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
      }
    }
    OpenMsgStore(m_store, settings, m_dir.empty() ? std::string() : m_dir + "/store.db");
  }
  ~BenchStore() {
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  MsgStore& Store() { return m_store; }

 private:
  std::string m_dir;
  MsgStore m_store;
};

const char* ModeLabel(benchmark::State& state) {
  switch (state.range(0)) {
    case 0: return "memory";
    case 1: return "disk NORMAL";
    default: return "disk FULL";
  }
}

// One received message: stored and its time stamp recorded (two changes).
// The store is emptied without timing whenever it fills.
void BM_ReceiveMessage(benchmark::State& state) {
  BenchStore bench(state);
  MsgStore& store = bench.Store();
  bool bComplete = false;
  LONGLONG llTime = 0;
  int nStored = 0;
  for (auto _ : state) {
    auto pMsg = MakeMsg(++llTime);
    benchmark::DoNotOptimize(store.AddMsg(pMsg, bComplete));
    store.RecordTimestamp(llTime);
    if (++nStored == MsgStore::kSlotCount) {
      state.PauseTiming();
      for (int i = 0; i < MsgStore::kSlotCount; ++i) store.RemoveMsg(i);
      nStored = 0;
      state.ResumeTiming();
    }
  }
  state.SetLabel(ModeLabel(state));
}
BENCHMARK(BM_ReceiveMessage)->Arg(0)->Arg(1)->Arg(2);

// One read by the VM: the lowest message for the port found and taken out
// under the store's lock. The store is filled again without timing.
void BM_ReadMessage(benchmark::State& state) {
  BenchStore bench(state);
  MsgStore& store = bench.Store();
  bool bComplete = false;
  LONGLONG llTime = 0;
  auto fill = [&] {
    for (int i = 0; i < 64; ++i) {
      auto pMsg = MakeMsg(++llTime);
      store.AddMsg(pMsg, bComplete);
    }
  };
  fill();
  int nLeft = 64;
  for (auto _ : state) {
    {
      MsgStore::Guard guard(store);
      const int nIndex = store.FindSmsMsgByDstPort(5000);
      benchmark::DoNotOptimize(store.TakeMsg(nIndex));
    }
    if (--nLeft == 0) {
      state.PauseTiming();
      fill();
      nLeft = 64;
      state.ResumeTiming();
    }
  }
  state.SetLabel(ModeLabel(state));
}
BENCHMARK(BM_ReadMessage)->Arg(0)->Arg(1)->Arg(2);

// The search of every IPC request, on an empty store: the same for both
// forms, since it touches no file.
void BM_FindInEmptyStore(benchmark::State& state) {
  BenchStore bench(state);
  for (auto _ : state) benchmark::DoNotOptimize(bench.Store().FindSmsMsgByDstPort(5000));
  state.SetLabel(ModeLabel(state));
}
BENCHMARK(BM_FindInEmptyStore)->Arg(0)->Arg(1);

}  // namespace
