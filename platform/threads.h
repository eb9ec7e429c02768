// Threads, waits and synchronisation objects in the phone's calling
// convention: threads with a suspended start, re-entrant mutexes, events
// (unnamed, or named and shared by every process of the device), critical
// sections, sleeping, the tick count and the calling thread's call stack.
//
// Threads, mutexes and events are kernel objects (platform/handles.h):
// CloseHandle releases a handle, WaitForSingleObject waits for
//   - a thread: until it has ended;
//   - an event: until it is signalled (an auto-reset event is consumed by the
//     wait it ends);
//   - a mutex: until the caller owns it (WAIT_ABANDONED when the previous
//     owner thread ended while holding it; the caller then owns it).
// Every call that fails sets the last error (platform/errors.h).
//
// Named events live in <device root>/run/events/ (see platform/named_event.h):
// a named event lasts while some live process of the device holds a handle
// to it; once every process that held it has ended, the next creator gets a
// fresh event in its initial state.
#pragma once

#include <pthread.h>

#include <atomic>

#include "platform/handles.h"
#include "platform/win_types.h"

// Not in the common error table: the thread releasing a mutex does not own it.
constexpr DWORD ERROR_NOT_OWNER = 288;

// ---------------------------------------------------------------------------
// Threads

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
// The exit code of a thread that is still running.
constexpr DWORD STILL_ACTIVE = 259;
// The smallest stack a thread gets: a reservation below it is raised to it.
constexpr DWORD kMinThreadStackBytes = 256 * 1024;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* lpParameter);

// Starts a thread running `lpStartAddress(lpParameter)`; its return value is
// the thread's exit code. `dwStackSize` is the stack size in bytes (0: the
// system default), raised to kMinThreadStackBytes when smaller; with or
// without STACK_SIZE_PARAM_IS_A_RESERVATION it is the size the thread gets.
// With CREATE_SUSPENDED the thread waits, before running any of the caller's
// code, until ResumeThread releases it. `lpThreadAttributes` is ignored;
// `lpThreadId`, when given, receives the new thread's id (as
// GetCurrentThreadId reports it on that thread). Returns the thread's handle,
// or nullptr: ERROR_INVALID_PARAMETER for a null start routine or other
// flags, ERROR_NOT_ENOUGH_MEMORY when no thread can be made. The thread runs
// on when its handle is closed.
HANDLE CreateThread(void* lpThreadAttributes, DWORD dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId);

// Lowers the thread's suspend count by one and returns the count it had: 1
// for a thread created suspended (it runs now), 0 when it was not suspended
// (nothing changes). 0xFFFFFFFF with ERROR_INVALID_HANDLE when `hThread` is
// not a thread.
DWORD ResumeThread(HANDLE hThread);

// A pseudo-handle that means "the calling thread" to the calls that take a
// thread (ResumeThread, GetExitCodeThread, GetThreadCallStack). It is not in
// the handle table: closing or waiting for it fails.
HANDLE GetCurrentThread();

// The calling thread's id: unique among the live threads of the system.
DWORD GetCurrentThreadId();

// The calling process's id.
DWORD GetCurrentProcessId();

// Stores the thread's exit code in `*lpExitCode`: STILL_ACTIVE while it runs.
// FALSE with ERROR_INVALID_HANDLE for a handle that is not a thread,
// ERROR_INVALID_PARAMETER for a null output.
BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);

// Blocks the calling thread for `dwMilliseconds` (0 yields; INFINITE for
// ever).
void Sleep(DWORD dwMilliseconds);

// Milliseconds since an arbitrary fixed point (system start), wrapping at
// 2^32; never goes backwards between wraps.
DWORD GetTickCount();

// ---------------------------------------------------------------------------
// Mutexes

// Creates an unnamed mutex, owned by the caller when `bInitialOwner` is TRUE.
// The owner may wait for it again (each wait needs its ReleaseMutex). Named
// mutexes are not supported: a name fails with ERROR_NOT_SUPPORTED.
// `lpMutexAttributes` is ignored.
HANDLE CreateMutexW(void* lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);

// Gives up one level of ownership. FALSE with ERROR_NOT_OWNER when the
// calling thread does not own the mutex, ERROR_INVALID_HANDLE when `hMutex`
// is not a mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// ---------------------------------------------------------------------------
// Events

constexpr DWORD EVENT_PULSE = 1;
constexpr DWORD EVENT_RESET = 2;
constexpr DWORD EVENT_SET = 3;

// Access rights accepted by OpenEventW (any value opens the event fully).
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// Creates an event: manual reset (stays signalled until reset) or auto reset
// (a wait that ends consumes the signal), signalled from the start when
// `bInitialState` is TRUE. A null or empty name makes a private event. A
// named event is shared by every process of the device: when the name is
// live already the existing event is opened (its reset mode and state are
// kept, the arguments ignored) and the last error is ERROR_ALREADY_EXISTS;
// otherwise it is 0. Returns nullptr on failure: ERROR_INVALID_PARAMETER for
// a name longer than 260 units, the mapped system error when the event's
// file cannot be made. `lpEventAttributes` is ignored.
HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);

// Opens a live named event. nullptr with ERROR_FILE_NOT_FOUND when no live
// process holds an event of that name, ERROR_INVALID_PARAMETER for a null,
// empty or too long name.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);

// EVENT_SET signals the event; EVENT_RESET makes it non-signalled;
// EVENT_PULSE releases the threads waiting right now (a manual-reset event:
// all of them; auto reset: one) and leaves it non-signalled. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not an event,
// ERROR_INVALID_PARAMETER for another function.
BOOL EventModify(HANDLE hEvent, DWORD dwFunc);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
BOOL PulseEvent(HANDLE hEvent);

// ---------------------------------------------------------------------------
// Critical sections: re-entrant locks within the process. A section must be
// initialised before use and deleted after its last use; it must not be
// copied or moved while initialised. Leaving a section the calling thread
// does not hold does nothing.

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;               // recursive
  std::atomic<DWORD> owningThread{0};  // id of the holder, 0 when free
  LONG recursionCount = 0;             // written by the holder only
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(CRITICAL_SECTION* pcs);
void EnterCriticalSection(CRITICAL_SECTION* pcs);
// TRUE when the calling thread now holds the section (without waiting).
BOOL TryEnterCriticalSection(CRITICAL_SECTION* pcs);
void LeaveCriticalSection(CRITICAL_SECTION* pcs);
void DeleteCriticalSection(CRITICAL_SECTION* pcs);

// ---------------------------------------------------------------------------
// Call stack

constexpr DWORD STACKSNAP_EXTENDED_INFO = 2;
constexpr DWORD STACKSNAP_INPROC_ONLY = 4;
// The size of one frame record: with STACKSNAP_EXTENDED_INFO the 28-byte
// extended record (return address, frame pointer, current process, four
// parameter words, each 32 bits), otherwise the 4-byte return address alone.
constexpr DWORD kCallSnapshotBytes = 4;
constexpr DWORD kCallSnapshotExBytes = 28;

// Fills `lpFrames` with up to `dwMaxFrames` records of the calling thread's
// stack, innermost first, after skipping `dwSkip` frames (the call itself is
// never reported: the first record is its caller's return address). Each
// record holds the low 32 bits of the return address; its other words are 0.
// Returns the number of records written. 0 on failure: ERROR_NOT_SUPPORTED for
// a thread other than the caller (only the calling thread's stack can be
// read), ERROR_INVALID_HANDLE for a handle that is not a thread,
// ERROR_INVALID_PARAMETER for null frames, dwMaxFrames 0 or other flags.
ULONG GetThreadCallStack(HANDLE hThread, ULONG dwMaxFrames, void* lpFrames, DWORD dwFlags, DWORD dwSkip);
