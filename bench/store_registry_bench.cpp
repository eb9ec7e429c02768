// Costs on the receiving path and the VM's reads: storing and finding
// messages in the 512-slot store, adding a segment to a nearly full store,
// reassembling a concatenated message, opening listeners, and reading a
// setting from the device registry (done for every received SMS without a
// listener).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/RegUtil.h"
#include "platform/registry.h"
#include "platform/window.h"

namespace {

std::unique_ptr<SmsMsg> MakeMsg(INT nPort, LONGLONG llTimestamp) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nPort;
  pMsg->m_llTimestamp = llTimestamp;
  pMsg->m_strAddress = u"+4471234567";
  pMsg->m_strText = u"Hello from the network";
  return pMsg;
}

// A full store is searched from slot 0: the worst case is a port held only
// by the last slot.
void BM_FindByPortInFullStore(benchmark::State& state) {
  MsgStore store;
  bool bComplete = false;
  for (int i = 0; i < 512; ++i) {
    auto pMsg = MakeMsg(i == 511 ? 6000 : 5000, i);
    store.AddMsg(pMsg, bComplete);
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.FindSmsMsgByDstPort(6000));
}
BENCHMARK(BM_FindByPortInFullStore);

// One message stored and taken out again, as for each SMS the VM reads.
void BM_AddAndRemove(benchmark::State& state) {
  MsgStore store;
  bool bComplete = false;
  LONGLONG llTime = 0;
  for (auto _ : state) {
    auto pMsg = MakeMsg(5000, ++llTime);
    int nIndex = store.AddMsg(pMsg, bComplete);
    store.RemoveMsg(nIndex);
  }
}
BENCHMARK(BM_AddAndRemove);

// A message of N segments arriving in order and joined by the last one.
void BM_Reassemble(benchmark::State& state) {
  const int nParts = static_cast<int>(state.range(0));
  MsgStore store;
  bool bComplete = false;
  WORD wRef = 0;
  for (auto _ : state) {
    ++wRef;
    int nIndex = -1;
    for (int seq = 1; seq <= nParts; ++seq) {
      auto pMsg = MakeMsg(5000, seq);
      pMsg->m_wRefNum = wRef;
      pMsg->m_cRefNumBits = 8;
      pMsg->m_cMaxNum = static_cast<BYTE>(nParts);
      pMsg->m_cSeqNum = static_cast<BYTE>(seq);
      nIndex = store.AddMsg(pMsg, bComplete);
    }
    store.RemoveMsg(nIndex);
  }
}
BENCHMARK(BM_Reassemble)->Arg(2)->Arg(8)->Arg(32);

// Segment nSeq of nParts of the message with reference wRef to port 5000.
std::unique_ptr<SmsMsg> MakeSegment(WORD wRef, int nSeq, int nParts) {
  auto pMsg = MakeMsg(5000, nSeq);
  pMsg->m_wRefNum = wRef;
  pMsg->m_cRefNumBits = 8;
  pMsg->m_cMaxNum = static_cast<BYTE>(nParts);
  pMsg->m_cSeqNum = static_cast<BYTE>(nSeq);
  return pMsg;
}

// The first segment of a new message arriving at a store that holds 511
// whole messages: the search for its other segments passes every slot, and
// it waits in the last one (taken out again after each round).
void BM_AddSegmentToStoreOf511(benchmark::State& state) {
  MsgStore store;
  bool bComplete = false;
  for (int i = 0; i < 511; ++i) {
    auto pMsg = MakeMsg(6000 + i % 7, i);
    store.AddMsg(pMsg, bComplete);
  }
  WORD wRef = 0;
  for (auto _ : state) {
    auto pMsg = MakeSegment(++wRef, 1, 2);
    int nIndex = store.AddMsg(pMsg, bComplete);
    benchmark::DoNotOptimize(nIndex);
    store.RemoveMsg(nIndex);
  }
}
BENCHMARK(BM_AddSegmentToStoreOf511);

// A 3-part message put together, its parts arriving out of order (3, 1, 2),
// in a store that holds Arg(0) other whole messages.
void BM_Assemble3Parts(benchmark::State& state) {
  MsgStore store;
  bool bComplete = false;
  for (int i = 0; i < state.range(0); ++i) {
    auto pMsg = MakeMsg(6000 + i % 7, i);
    store.AddMsg(pMsg, bComplete);
  }
  WORD wRef = 0;
  for (auto _ : state) {
    ++wRef;
    int nIndex = -1;
    for (int nSeq : {3, 1, 2}) {
      auto pMsg = MakeSegment(wRef, nSeq, 3);
      nIndex = store.AddMsg(pMsg, bComplete);
    }
    benchmark::DoNotOptimize(bComplete);
    store.RemoveMsg(nIndex);
  }
}
BENCHMARK(BM_Assemble3Parts)->Arg(0)->Arg(500);

// A fresh device root under the system's temporary directory for one
// benchmark; empty when it cannot be made.
std::string MakeDeviceRoot() {
  std::string root = (std::filesystem::temp_directory_path() / "ostrid-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return std::string();
  setenv("OSTRID_DEVICE", root.c_str(), 1);
  return root;
}

// The open command's registry steps for a new port each time, all with one
// window that no longer exists (a VM that never closed its listeners): each
// search passes and removes the dead listener of the open before, so the
// cost stays that of a registry of one.
void BM_OpenDistinctPortsWithADeadWindow(benchmark::State& state) {
  std::string root = MakeDeviceRoot();
  if (root.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    MsgStore store;
    ListenerRegistry registry;
    const HWND hGone = DwordToHwnd(0x12345678);
    INT nPort = 0;
    for (auto _ : state) {
      ListenerRegistry::Guard guard(registry);
      SmsListener* pListener = registry.FindListenerByPort(nPort);
      if (pListener != nullptr) registry.RemoveListener(pListener);
      registry.AddListener(std::make_unique<SmsListener>(nPort, hGone, store));
      nPort = (nPort + 1) & 0xFFFF;
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_OpenDistinctPortsWithADeadWindow)->Iterations(100000);

// A DWORD setting read through the registry database, nothing cached.
void BM_GetSettingDword(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "ostrid-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("OSTRID_DEVICE", root.c_str(), 1);
  HKEY hKey = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Ostrid", 0, nullptr, 0, 0, nullptr, &hKey, nullptr);
  DWORD dwValue = 1;
  RegSetValueExW(hKey, u"RunWmaTck", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof dwValue);
  RegCloseKey(hKey);
  for (auto _ : state) benchmark::DoNotOptimize(GetSettingDword(u"RunWmaTck"));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_GetSettingDword);

}  // namespace
