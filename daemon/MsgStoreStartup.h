// The message store at the daemon's start-up: the settings that govern it,
// which backend it gets (store.db or memory only), where its file lives, and
// the step that restores it before anyone can reach it.
//
// The settings, under HKCU\Software\Ostrid, read once at start-up
// (REG_DWORD each):
//   MessageStoreOnDisk                 0: memory only (MsgStoreMemory): a
//                                      restart starts empty and waiting
//                                      segments keep their slots; else (and
//                                      when absent) written through to
//                                      store.db (MsgStoreDisk)
//   MessageStoreSyncFull               1: each change synced (power loss);
//                                      else (absent) crash-safe only
//   MessageStoreSegmentMaxAgeSeconds   on disk, when the store is full, a
//                                      waiting segment older than this gives
//                                      its slot to a new message; absent:
//                                      259200 (three days); 0: never
//   MessageStoreSegmentsPerSender      the waiting segments one sender may
//                                      hold; absent: 128 (a quarter of the
//                                      store); 0: no bound
//   MessageStoreSegmentsPerPort        the same for one destination port;
//                                      absent: 128; 0: no bound
//   MessageStoreRecordedMax            the recorded time stamps (and keys of
//                                      messages taken) kept, newest first;
//                                      absent: 100000; 0: no bound
//   MessageStoreRecordedMaxAgeSeconds  and only those recorded this recently;
//                                      absent: 2592000 (30 days); 0: no bound
// The bounds apply to both backends.
#pragma once

#include <cstddef>
#include <string>

#include "daemon/MsgStore.h"
#include "platform/win_types.h"

inline constexpr const WCHAR* kSettingMessageStoreOnDisk = u"MessageStoreOnDisk";
inline constexpr const WCHAR* kSettingMessageStoreSyncFull = u"MessageStoreSyncFull";
inline constexpr const WCHAR* kSettingMessageStoreSegmentMaxAge = u"MessageStoreSegmentMaxAgeSeconds";
inline constexpr const WCHAR* kSettingMessageStoreSegmentsPerSender = u"MessageStoreSegmentsPerSender";
inline constexpr const WCHAR* kSettingMessageStoreSegmentsPerPort = u"MessageStoreSegmentsPerPort";
inline constexpr const WCHAR* kSettingMessageStoreRecordedMax = u"MessageStoreRecordedMax";
inline constexpr const WCHAR* kSettingMessageStoreRecordedMaxAge = u"MessageStoreRecordedMaxAgeSeconds";
inline constexpr DWORD kDefaultSegmentMaxAgeSeconds = 3 * 24 * 60 * 60;
inline constexpr DWORD kDefaultSegmentsPerSender = MsgStore::kSlotCount / 4;
inline constexpr DWORD kDefaultSegmentsPerPort = MsgStore::kSlotCount / 4;
inline constexpr DWORD kDefaultRecordedMax = 100000;
inline constexpr DWORD kDefaultRecordedMaxAgeSeconds = 30 * 24 * 60 * 60;

// The settings above as values; the defaults are those of absent settings.
struct MsgStoreSettings {
  bool bOnDisk = true;
  bool bSyncFull = false;
  LONGLONG llSegmentMaxAgeMs = LONGLONG{kDefaultSegmentMaxAgeSeconds} * 1000;
  int nSegmentsPerSender = kDefaultSegmentsPerSender;
  int nSegmentsPerPort = kDefaultSegmentsPerPort;
  std::size_t nRecordedMax = kDefaultRecordedMax;
  LONGLONG llRecordedMaxAgeMs = LONGLONG{kDefaultRecordedMaxAgeSeconds} * 1000;
};

// Reads the settings from the registry; an absent or unreadable value gives
// its default.
MsgStoreSettings ReadMsgStoreSettings();

// The path of the device's store file, or "" when the device root is
// unavailable (the disk backend then logs why and refuses every write).
std::string MsgStorePath();

// Gives the store the backend the settings choose and what it holds: on
// disk, the store file at strPath opened (daemon/MsgStoreDisk.h) and the
// policy for old waiting segments set; else a MsgStoreMemory, without that
// policy. The bounds on segments and records are set for both. REQUIRES: the store is empty and not yet shared.
void OpenMsgStore(MsgStore& store, const MsgStoreSettings& settings, const std::string& strPath);

// The daemon's start-up step: OpenMsgStore with the registry's settings and
// the device's store file. REQUIRES: as OpenMsgStore, before the IPC server
// starts and the radio is registered.
void LoadMsgStore(MsgStore& store);
