// The message store at the daemon's start-up: its settings and its backend.
#include "daemon/MsgStoreStartup.h"

#include <memory>
#include <utility>

#include "daemon/MsgStoreBackend.h"
#include "daemon/MsgStoreDisk.h"
#include "daemon/MsgStoreMemory.h"
#include "daemon/RegUtil.h"
#include "platform/device.h"

namespace {

DWORD SettingDword(const WCHAR* pszName, DWORD dwDefault) {
  DWORD dwValue = 0;
  return RegUtil::GetDword(HKEY_CURRENT_USER, kOstridSettingsPath, pszName, &dwValue) ? dwValue : dwDefault;
}

}  // namespace

MsgStoreSettings ReadMsgStoreSettings() {
  MsgStoreSettings settings;
  settings.bOnDisk = SettingDword(kSettingMessageStoreOnDisk, 1) != 0;
  settings.bSyncFull = SettingDword(kSettingMessageStoreSyncFull, 0) == 1;
  settings.llSegmentMaxAgeMs = LONGLONG{SettingDword(kSettingMessageStoreSegmentMaxAge, kDefaultSegmentMaxAgeSeconds)} *
                               1000;
  // A bound beyond the store is no bound the store could meet.
  auto bound = [](DWORD dwValue) { return static_cast<int>(dwValue > MsgStore::kSlotCount ? 0 : dwValue); };
  settings.nSegmentsPerSender = bound(SettingDword(kSettingMessageStoreSegmentsPerSender, kDefaultSegmentsPerSender));
  settings.nSegmentsPerPort = bound(SettingDword(kSettingMessageStoreSegmentsPerPort, kDefaultSegmentsPerPort));
  settings.nRecordedMax = SettingDword(kSettingMessageStoreRecordedMax, kDefaultRecordedMax);
  settings.llRecordedMaxAgeMs =
      LONGLONG{SettingDword(kSettingMessageStoreRecordedMaxAge, kDefaultRecordedMaxAgeSeconds)} * 1000;
  return settings;
}

std::string MsgStorePath() {
  const std::string strRoot = platform::DeviceRoot();
  return strRoot.empty() ? std::string() : strRoot + "/" + MsgStoreDisk::kFileName;
}

void OpenMsgStore(MsgStore& store, const MsgStoreSettings& settings, const std::string& strPath) {
  MsgStorePolicy policy;
  policy.nSegmentsPerSender = settings.nSegmentsPerSender;
  policy.nSegmentsPerPort = settings.nSegmentsPerPort;
  policy.nRecordedMax = settings.nRecordedMax;
  policy.llRecordedMaxAgeMs = settings.llRecordedMaxAgeMs;
  if (!settings.bOnDisk) {
    store.SetPolicy(std::move(policy));
    store.Restore({}, std::make_unique<MsgStoreMemory>());
    return;
  }
  policy.llSegmentMaxAgeMs = settings.llSegmentMaxAgeMs;
  store.SetPolicy(std::move(policy));
  MsgStoreContents contents;
  std::unique_ptr<MsgStoreDisk> pDisk = MsgStoreDisk::Open(strPath, settings.bSyncFull, &contents);
  store.Restore(std::move(contents), std::move(pDisk));
}

void LoadMsgStore(MsgStore& store) { OpenMsgStore(store, ReadMsgStoreSettings(), MsgStorePath()); }
