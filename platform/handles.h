// The process's table of kernel handles. Files, threads, events, mutexes and
// other kernel objects are objects of classes derived from KernelObject; a
// HANDLE is a small non-zero number naming one of them, never 0 and never
// INVALID_HANDLE_VALUE. CloseHandle works for every kind; WaitForSingleObject
// asks the object itself.
#pragma once

#include <memory>

#include "platform/win_types.h"

namespace platform {

// Sets ERROR_INVALID_HANDLE as the last error.
void SetInvalidHandleError();

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Waits until the object is signalled or `dwMilliseconds` pass. Objects that
  // cannot be waited for fail with ERROR_INVALID_HANDLE.
  virtual DWORD Wait(DWORD dwMilliseconds);
};

// Enters the object in the table and returns its new handle, or nullptr (with
// ERROR_NOT_ENOUGH_MEMORY) when the table is full.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object of a live handle, or nullptr.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

// The object of a live handle when it is of class T, else nullptr; sets
// ERROR_INVALID_HANDLE when it is not.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(h));
  if (!object) {
    SetInvalidHandleError();
  }
  return object;
}

}  // namespace platform

// Removes the handle from the table; the object lives on while a caller still
// uses it. FALSE with ERROR_INVALID_HANDLE for an unknown handle.
BOOL CloseHandle(HANDLE h);

// Waits for a thread (its end), an event, or a mutex (ownership).
DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds);
