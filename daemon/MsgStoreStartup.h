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
#pragma once

#include <string>

#include "daemon/MsgStore.h"
#include "platform/win_types.h"

inline constexpr const WCHAR* kSettingMessageStoreOnDisk = u"MessageStoreOnDisk";
inline constexpr const WCHAR* kSettingMessageStoreSyncFull = u"MessageStoreSyncFull";
inline constexpr const WCHAR* kSettingMessageStoreSegmentMaxAge = u"MessageStoreSegmentMaxAgeSeconds";
inline constexpr DWORD kDefaultSegmentMaxAgeSeconds = 3 * 24 * 60 * 60;

// The settings above as values; the defaults are those of absent settings.
struct MsgStoreSettings {
  bool bOnDisk = true;
  bool bSyncFull = false;
  LONGLONG llSegmentMaxAgeMs = LONGLONG{kDefaultSegmentMaxAgeSeconds} * 1000;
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
// policy. REQUIRES: the store is empty and not yet shared.
void OpenMsgStore(MsgStore& store, const MsgStoreSettings& settings, const std::string& strPath);

// The daemon's start-up step: OpenMsgStore with the registry's settings and
// the device's store file. REQUIRES: as OpenMsgStore, before the IPC server
// starts and the radio is registered.
void LoadMsgStore(MsgStore& store);
