// Device files as POSIX file descriptors in the kernel handle table, and the
// debug output on standard error.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/posix_io.h"
#include "platform/strings.h"

namespace {

class FileObject : public platform::KernelObject {
 public:
  FileObject(platform::UniqueFd fd, bool canRead, bool canWrite)
      : m_fd(std::move(fd)), m_canRead(canRead), m_canWrite(canWrite) {}

  int Fd() const { return m_fd.Get(); }
  bool CanRead() const { return m_canRead; }
  bool CanWrite() const { return m_canWrite; }

 private:
  platform::UniqueFd m_fd;
  bool m_canRead;
  bool m_canWrite;
};

std::shared_ptr<FileObject> LookupFile(HANDLE file) { return platform::LookupHandleAs<FileObject>(file); }

// Opens the file `relative` (below the root) by the disposition, with the
// last error set on failure; sets *existed when the file was there.
platform::UniqueFd OpenByDisposition(const std::string& relative, int accessFlags, DWORD disposition, bool* existed) {
  using platform::OpenDeviceFile;
  *existed = false;
  switch (disposition) {
    case CREATE_NEW: return OpenDeviceFile(relative, accessFlags | O_CREAT | O_EXCL);
    case OPEN_EXISTING: *existed = true; return OpenDeviceFile(relative, accessFlags);
    case TRUNCATE_EXISTING: *existed = true; return OpenDeviceFile(relative, accessFlags | O_TRUNC);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      int keep = disposition == CREATE_ALWAYS ? O_TRUNC : 0;
      // Another process may create or remove the file between the two tries;
      // a few rounds settle it.
      for (int round = 0; round < 8; ++round) {
        platform::UniqueFd fd = OpenDeviceFile(relative, accessFlags | O_CREAT | O_EXCL);
        if (fd.Valid() || GetLastError() != ERROR_FILE_EXISTS) return fd;
        fd = OpenDeviceFile(relative, accessFlags | keep);
        if (fd.Valid()) {
          *existed = true;
          return fd;
        }
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return fd;
      }
      SetLastError(ERROR_GEN_FAILURE);
      return platform::UniqueFd();
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return platform::UniqueFd();
  }
}

// The directory that holds a device path's file, opened beneath the root
// without following links, and the file's name in it ("\\" is "fs" in the
// root). False with the last error set (ERROR_PATH_NOT_FOUND for a missing
// directory).
bool OpenParent(LPCWSTR fileName, platform::UniqueFd* parent, std::string* name) {
  std::string relative;
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!platform::DevicePathBelowRoot(fileName, &relative)) return false;
  if (!platform::OpenDeviceDir(platform::paths::kFsDir, true).Valid()) return false;
  std::size_t slash = relative.rfind('/');
  std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
  *parent = platform::OpenDeviceDir(dir, false);
  if (!parent->Valid()) return false;
  *name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return true;
}

// Refuses the symbolic link at the end of a device path: DevicePathToHost
// finds it again and reports it as every other refused link is.
void RefuseLink(LPCWSTR fileName) {
  std::string host;
  platform::DevicePathToHost(fileName, &host);
  SetLastError(ERROR_CANT_RESOLVE_FILENAME);
}

platform::Mutex g_debugMutex;
platform::DebugOutputHook g_debugHook OSTRID_GUARDED_BY(g_debugMutex);

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  bool canRead = (access & GENERIC_READ) != 0;
  bool canWrite = (access & GENERIC_WRITE) != 0;
  if (!fileName || (!canRead && !canWrite) || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !canWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string relative;
  if (!platform::DevicePathBelowRoot(fileName, &relative)) return INVALID_HANDLE_VALUE;
  if (!platform::OpenDeviceDir(platform::paths::kFsDir, true).Valid()) return INVALID_HANDLE_VALUE;

  int accessFlags = canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY;
  bool existed = false;
  platform::UniqueFd fd = OpenByDisposition(relative, accessFlags, disposition, &existed);
  if (!fd.Valid()) return INVALID_HANDLE_VALUE;
  HANDLE handle = platform::RegisterHandle(std::make_shared<FileObject>(std::move(fd), canRead, canWrite));
  if (!handle) return INVALID_HANDLE_VALUE;  // the object's destructor closed fd
  bool reportsExisting = existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
  SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped) {
  if (read) *read = 0;
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (overlapped || (!buffer && toRead > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!object->CanRead()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  while (done < toRead) {
    ssize_t n = ::read(object->Fd(), static_cast<char*>(buffer) + done, toRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::SetLastErrorFromErrno(errno);
      if (read) *read = done;
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped) {
  if (written) *written = 0;
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (overlapped || (!buffer && toWrite > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!object->CanWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::size_t done = 0;
  bool ok = platform::WriteAll(object->Fd(), buffer, toWrite, &done);
  if (written) *written = static_cast<DWORD>(done);
  if (!ok) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  auto object = LookupFile(file);
  if (!object) return INVALID_SET_FILE_POINTER;
  int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
               : moveMethod == FILE_CURRENT ? SEEK_CUR
               : moveMethod == FILE_END     ? SEEK_END
                                            : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  std::int64_t move = distanceHigh ? static_cast<std::int64_t>(
                                         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                                         static_cast<std::uint32_t>(distance))
                                   : distance;
  // Work out the target first, so that a refused move leaves the pointer alone.
  off_t base = 0;
  if (whence != SEEK_SET) {
    struct stat st;
    if (whence == SEEK_CUR) {
      base = ::lseek(object->Fd(), 0, SEEK_CUR);
    } else {
      base = ::fstat(object->Fd(), &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) {
      platform::SetLastErrorFromErrno(errno);
      return INVALID_SET_FILE_POINTER;
    }
  }
  if (move > 0 && base > INT64_MAX - move) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  std::int64_t target = base + move;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (!distanceHigh && target > 0xFFFFFFFFll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (::lseek(object->Fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
    platform::SetLastErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(static_cast<std::uint64_t>(target) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE file) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (!object->CanWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t position = ::lseek(object->Fd(), 0, SEEK_CUR);
  int rc;
  do {
    rc = position < 0 ? -1 : ::ftruncate(object->Fd(), position);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  auto object = LookupFile(file);
  if (!object) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(object->Fd(), &st) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (::fsync(object->Fd()) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  platform::UniqueFd parent;
  std::string name;
  if (!OpenParent(fileName, &parent, &name)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) {
    RefuseLink(fileName);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return ::faccessat(parent.Get(), name.c_str(), W_OK, 0) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  platform::UniqueFd parent;
  std::string name;
  if (!OpenParent(fileName, &parent, &name)) return FALSE;
  struct stat st;
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (S_ISLNK(st.st_mode)) {
    RefuseLink(fileName);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlinkat(parent.Get(), name.c_str(), 0) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, void*) {
  platform::UniqueFd parent;
  std::string name;
  if (!OpenParent(pathName, &parent, &name)) return FALSE;
  if (::mkdirat(parent.Get(), name.c_str(), 0700) != 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      platform::SetLastErrorFromErrno(errno);
    }
    return FALSE;
  }
  return TRUE;
}

void OutputDebugStringW(LPCWSTR outputString) {
  if (!outputString || !*outputString) return;
  {
    platform::MutexLock lock(&g_debugMutex);
    if (g_debugHook) {
      g_debugHook(std::u16string(outputString));
      return;
    }
  }
  // Trace lines are at most 256 units, so they convert on the stack and the
  // bounded log call allocates nothing; only longer text takes the heap.
  char stackBuffer[1024];
  char* buffer = stackBuffer;
  std::unique_ptr<char[]> heapBuffer;
  int needed = WideCharToMultiByte(CP_UTF8, 0, outputString, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 1) return;
  if (needed > static_cast<int>(sizeof stackBuffer)) {
    heapBuffer.reset(new (std::nothrow) char[needed]);
    if (!heapBuffer) return;
    buffer = heapBuffer.get();
  }
  int converted = WideCharToMultiByte(CP_UTF8, 0, outputString, -1, buffer, needed, nullptr, nullptr);
  if (converted <= 1) return;
  // One write(2), so that lines of several threads and processes sharing
  // standard error never interleave; WriteAll only finishes an interrupted one.
  platform::WriteAll(STDERR_FILENO, buffer, static_cast<std::size_t>(converted - 1));
}

namespace platform {

void SetDebugOutputHook(DebugOutputHook hook) {
  MutexLock lock(&g_debugMutex);
  g_debugHook = std::move(hook);
}

}  // namespace platform
