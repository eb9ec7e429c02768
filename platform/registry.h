// The device registry in the phone's calling convention, kept in the SQLite
// database <root>/registry.db so that every program of the device shares it.
//
// Keys form a tree under four predefined roots; a path separates keys with
// '\' (empty components are skipped). Key and value names compare without
// regard to ASCII case and keep the case they were created with. A value is a
// type number and exactly the bytes that were written. Each write is one
// transaction, nothing is cached: another process's committed write is seen
// by the next call. Safe from any thread and from several processes.
//
// Every call returns a Win32 error number: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// (missing key or value), ERROR_MORE_DATA (buffer too small),
// ERROR_INVALID_HANDLE (not a predefined root or an open key),
// ERROR_INVALID_PARAMETER, ERROR_KEY_DELETED (the open key was deleted,
// perhaps by another process), ERROR_NO_MORE_ITEMS (end of an enumeration),
// ERROR_REGISTRY_IO_FAILED (the database cannot be opened or fails).
//
// Limits, so that no caller can make the store grow without bound in one
// call: a key name has at most 255 units, a key path at most 512 levels, a
// value name at most 16383 units and a value at most 1 MiB of data
// (ERROR_INVALID_PARAMETER beyond). A name that arrives with its length
// (platform::RegEdit) and holds NUL is refused the same way.
//
// The database: <root>/registry.db must be a regular file (so must its
// -wal, -shm and -journal companions when present); it is never opened
// through a symbolic link, and a FIFO or anything else at its path fails the
// call with ERROR_REGISTRY_IO_FAILED instead of blocking it. Reading needs no
// write: a call that only reads opens the database read-only, never creates
// it (a missing database reads as an empty registry) and does not switch it
// to WAL, so queries work on a read-only or full disk (where not even the WAL
// index can be made, the file is read as it stands, provided its WAL file
// holds no write). The first write of a thread opens it read-write, creating
// it and switching it to WAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/win_types.h"

using REGSAM = DWORD;
using PHKEY = HKEY*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access masks are accepted and ignored: every key is readable and writable.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD ERROR_KEY_DELETED = 1018;

// Opens an existing key below `key` (a root or an open key); a null or empty
// `subKey` opens `key` itself again. `options` and `access` are ignored.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Opens `subKey` below `key`, creating every missing key on the path in one
// transaction. `*disposition` (optional) tells REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. Class, options, access and security are ignored.
// An empty `subKey` opens `key` itself again.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                     void* securityAttributes, PHKEY result, DWORD* disposition);

// Reads a value (null or empty name: the key's default value). `reserved`
// must be null. Each of `type`, `data`, `size` is optional, but `data` needs
// `size`. With no `data`, reports type and size. With a buffer of `*size`
// bytes smaller than the value, copies the first bytes that fit, sets `*size`
// to the full size and returns ERROR_MORE_DATA.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);

// Writes a value of any type with exactly the `size` bytes of `data` (a REG_SZ
// holds whatever terminator the caller counted), replacing an existing value
// of that name (whose stored name keeps its case).
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// Removes a value; ERROR_FILE_NOT_FOUND when there is none of that name.
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Removes the key `subKey` below `key` with all its keys and values, as the
// phone does. `subKey` may be a path; it must not be null or empty.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// The name of the index'th sub-key (in order of their names without regard
// to case). `*nameSize` is the buffer's size in units including the
// terminator; it becomes the name's length without it, also with
// ERROR_MORE_DATA when the name does not fit. ERROR_NO_MORE_ITEMS past the
// last key. A class buffer, when given, receives an empty string;
// `lastWriteTime` is not filled in.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR keyClass,
                   DWORD* classSize, void* lastWriteTime);

// The index'th value (in order of creation): name as RegEnumKeyExW, then
// type, data and size as RegQueryValueExW. ERROR_MORE_DATA when the name or
// the data does not fit (the name fits first), ERROR_NO_MORE_ITEMS past the
// last value.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameSize, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize);

// Closes an open key. Closing a predefined root succeeds and does nothing.
LONG RegCloseKey(HKEY key);

namespace platform {

// The limits above, for callers that check before they write.
constexpr std::size_t kRegMaxKeyName = 255;      // units of one key name
constexpr std::size_t kRegMaxDepth = 512;        // key names on one path
constexpr std::size_t kRegMaxValueName = 16383;  // units of one value name
constexpr std::size_t kRegMaxData = 1u << 20;    // bytes of one value

// One edit of a batch (RegApplyEdits). Names come with their length.
enum class RegEditKind {
  kCreateKey,    // creates `subKey` and the keys on its path
  kDeleteKey,    // deletes `subKey` with everything below it; a missing key is no error
  kSetValue,     // creates `subKey` as kCreateKey does, then writes the value
  kDeleteValue,  // deletes the value; a missing key or value is no error
};

struct RegEdit {
  RegEditKind kind = RegEditKind::kCreateKey;
  HKEY key = HKEY_CURRENT_USER;  // a predefined root or an open key
  std::u16string subKey;         // a path below `key` as the calls above take it; not empty for kDeleteKey
  std::u16string valueName;      // kSetValue, kDeleteValue: "" for the default value
  DWORD type = REG_NONE;         // kSetValue
  std::vector<BYTE> data;        // kSetValue: exactly the bytes to store
};

// Checks every edit as RegApplyEdits does before it writes, without the
// database and without resolving the handles: the kind, the limits, no NUL
// in a name, a non-empty path to delete. ERROR_SUCCESS, or
// ERROR_INVALID_PARAMETER with *failedIndex (optional) set to the first
// edit refused.
LONG RegCheckEdits(std::span<const RegEdit> edits, std::size_t* failedIndex);

// Applies `edits` in order as one write transaction: every edit takes effect,
// or none does and the registry is as before (a refused edit, a key deleted
// meanwhile, a database or disk failure, a read-only disk). Every edit is
// checked (RegCheckEdits) before anything is written; all keys must be of one
// device (ERROR_INVALID_PARAMETER otherwise). Returns ERROR_SUCCESS or the
// error of the first edit that failed. *failedIndex (optional) becomes that
// edit's index, or edits.size() on success and when the batch failed as a
// whole (the database could not be opened, the commit failed).
LONG RegApplyEdits(std::span<const RegEdit> edits, std::size_t* failedIndex);

// One line on why the last call of this thread that returned
// ERROR_REGISTRY_IO_FAILED failed, naming the database file: "<root>/registry.db
// is a symbolic link, not a regular file", "... : attempt to write a readonly
// database", ... Empty before any such failure.
std::string RegLastFailure();

}  // namespace platform
