// Files of the device file system and the debug output, in the phone's
// calling convention.
//
// Paths are device paths (see platform/device.h): "\A\B.txt" is
// <root>/fs/A/B.txt, and a path with a ".." component fails with
// ERROR_PATH_NOT_FOUND. A file handle is a kernel handle
// (platform/handles.h); CloseHandle closes it. Every call that fails sets the
// last error: errno values map as platform::Win32ErrorFromErrno does, with
// ENOENT reported as ERROR_PATH_NOT_FOUND when the file's directory is
// missing and ERROR_FILE_NOT_FOUND when only the file is.
//
// Share modes are accepted and not enforced: the host has no mandatory
// locks, and the device's programs do not rely on them.
#pragma once

#include <functional>
#include <string>

#include "platform/win_types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;         // fails with ERROR_FILE_EXISTS if present
constexpr DWORD CREATE_ALWAYS = 2;      // truncates; ERROR_ALREADY_EXISTS if it was present
constexpr DWORD OPEN_EXISTING = 3;      // fails with ERROR_FILE_NOT_FOUND if absent
constexpr DWORD OPEN_ALWAYS = 4;        // creates if absent; ERROR_ALREADY_EXISTS if present
constexpr DWORD TRUNCATE_EXISTING = 5;  // needs GENERIC_WRITE; fails if absent

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Opens or creates a file. `access` is a combination of GENERIC_READ and
// GENERIC_WRITE (at least one), `disposition` one of the five above; the
// security attributes, flags (beyond FILE_ATTRIBUTE_*) and template are
// ignored. New files get mode 0600. On success the last error is 0, or
// ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS found the file.
// Returns INVALID_HANDLE_VALUE on failure: ERROR_INVALID_PARAMETER for a null
// path, no access or an unknown disposition; ERROR_ACCESS_DENIED for a
// directory; the mapped errno otherwise.
HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode, void* securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Reads up to `toRead` bytes at the file pointer; `*read`, when given,
// receives the count, 0 at the end of the file. Overlapped I/O is not
// supported (ERROR_INVALID_PARAMETER). ERROR_ACCESS_DENIED for a file opened
// without GENERIC_READ.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);

// Writes all `toWrite` bytes at the file pointer (retrying short writes);
// `*written`, when given, receives the count written, also when the call
// fails part-way. ERROR_ACCESS_DENIED for a file opened without
// GENERIC_WRITE, ERROR_DISK_FULL when the disk is.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);

// Moves the file pointer by `distance` (with `*distanceHigh`, when given, as
// the upper 32 bits of a signed 64-bit distance) from FILE_BEGIN,
// FILE_CURRENT or FILE_END. Returns the low 32 bits of the new position and
// stores the upper 32 bits in `*distanceHigh`; the last error is 0 on
// success. Fails with INVALID_SET_FILE_POINTER and ERROR_NEGATIVE_SEEK for a
// position before the start, ERROR_INVALID_PARAMETER for another method,
// ERROR_INVALID_HANDLE for a handle that is not a file. Without
// `distanceHigh`, a position at or above 4 GiB fails with
// ERROR_INVALID_PARAMETER and the pointer stays where it was.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);

// Cuts or extends the file to the current file pointer.
BOOL SetEndOfFile(HANDLE file);

// The file's size: low 32 bits returned, upper 32 bits in `*sizeHigh` when
// given. INVALID_FILE_SIZE with a last error other than 0 on failure (a size
// whose low part is 0xFFFFFFFF sets the last error to 0).
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// Forces the file's data to storage (fsync).
BOOL FlushFileBuffers(HANDLE file);

// FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_NORMAL for a
// writable file, FILE_ATTRIBUTE_READONLY for one the user cannot write.
// INVALID_FILE_ATTRIBUTES when absent, with ERROR_FILE_NOT_FOUND (the
// directory exists, the name does not) or ERROR_PATH_NOT_FOUND (a directory
// on the way is missing, or the path has "..").
DWORD GetFileAttributesW(LPCWSTR fileName);

// Removes a file (not a directory: ERROR_ACCESS_DENIED).
BOOL DeleteFileW(LPCWSTR fileName);

// Makes one directory, mode 0700; its parent must exist (else
// ERROR_PATH_NOT_FOUND). ERROR_ALREADY_EXISTS when the name is taken.
BOOL CreateDirectoryW(LPCWSTR pathName, void* securityAttributes);

// Sends a string, converted to UTF-8, to standard error in one write(2), as
// given (no line feed added). A null or empty string writes nothing.
void OutputDebugStringW(LPCWSTR outputString);

namespace platform {

// While a hook is set, OutputDebugStringW hands each string to it instead of
// writing to standard error (for tests). An empty hook restores standard
// error. Safe from any thread: calls of the hook are serialised by a lock, so
// once SetDebugOutputHook returns the previous hook is no longer running. A
// hook must not call SetDebugOutputHook itself.
using DebugOutputHook = std::function<void(const std::u16string&)>;
void SetDebugOutputHook(DebugOutputHook hook);

}  // namespace platform
