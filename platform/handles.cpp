// The kernel handle table: a map from handle numbers to shared objects.
#include "platform/handles.h"

#include <unordered_map>

#include "platform/annotated_mutex.h"
#include "platform/errors.h"

namespace platform {
namespace {

struct HandleTable {
  Mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects OSTRID_GUARDED_BY(mutex);
  std::uintptr_t next OSTRID_GUARDED_BY(mutex) = 0x100;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until process exit
  return *table;
}

}  // namespace

DWORD KernelObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  MutexLock lock(&table.mutex);
  // Handle numbers are multiples of 4 and wrap far below the 32-bit limit, so
  // they fit the 32-bit fields of log lines and never collide with the
  // predefined registry roots.
  for (int tries = 0; tries < (1 << 20); ++tries) {
    std::uintptr_t value = table.next;
    table.next = table.next >= 0x3FFFFFF0u ? 0x100 : table.next + 4;
    if (table.objects.find(value) == table.objects.end()) {
      table.objects.emplace(value, std::move(object));
      return reinterpret_cast<HANDLE>(value);
    }
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  HandleTable& table = Table();
  MutexLock lock(&table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(h));
  return it == table.objects.end() ? nullptr : it->second;
}

}  // namespace platform

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<platform::KernelObject> object;
  {
    platform::HandleTable& table = platform::Table();
    platform::MutexLock lock(&table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    table.objects.erase(it);
  }
  // The object is released outside the table lock: its destructor may close
  // files or join nothing, but must not wait on the table.
  object.reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds) {
  auto object = platform::LookupHandle(h);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(dwMilliseconds);
}
