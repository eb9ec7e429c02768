// The window calls (see window.h); how they are built is told in
// window_internal.h.
#include "platform/window.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/strings.h"
#include "platform/window_internal.h"
#include "platform/window_state.h"

namespace {

using platform::window_internal::ClassEntry;
using platform::window_internal::ClassEntryDir;
using platform::window_internal::ConnectTo;
using platform::window_internal::CreateEndpoint;
using platform::window_internal::CurrentQueue;
using platform::window_internal::Endpoint;
using platform::window_internal::EndpointAlive;
using platform::window_internal::Enqueue;
using platform::window_internal::FindClassLocked;
using platform::window_internal::HandleName;
using platform::window_internal::kPostTimeoutMs;
using platform::window_internal::kQueueLimit;
using platform::window_internal::kRecordLParamOffset;
using platform::window_internal::kRecordMessageOffset;
using platform::window_internal::kRecordWParamOffset;
using platform::window_internal::kRecordZeroOffset;
using platform::window_internal::ParseHandleName;
using platform::window_internal::ProcedureOf;
using platform::window_internal::ReadClassEntry;
using platform::window_internal::Record;
using platform::window_internal::RemoveLeftover;
using platform::window_internal::RemoveWindowLocked;
using platform::window_internal::SocketPath;
using platform::window_internal::StartAcceptorLocked;
using platform::window_internal::State;
using platform::window_internal::TheState;
using platform::window_internal::ThreadQueue;
using platform::window_internal::TickCount;
using platform::window_internal::WakeAcceptor;
using platform::window_internal::Window;
using platform::window_internal::WindowClass;
using platform::window_internal::WriteClassEntry;

constexpr std::size_t kMaxClassName = 255;
constexpr std::size_t kMaxTitle = 4096;

}  // namespace

// ---- the calls --------------------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr || lpWndClass->lpszClassName == nullptr ||
      reinterpret_cast<std::uintptr_t>(lpWndClass->lpszClassName) < 0x10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name(lpWndClass->lpszClassName);
  if (name.empty() || name.size() > kMaxClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& st = TheState();
  platform::MutexLock lock(&st.mutex);
  std::u16string key = platform::FoldAsciiCase(name);
  if (st.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  if (st.nextAtom == 0) {  // every atom of the process handed out
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ATOM atom = st.nextAtom++;
  st.classes.emplace(key, WindowClass{name, lpWndClass->lpfnWndProc, atom});
  return atom;
}

HWND CreateWindowExW(DWORD /*dwExStyle*/, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD /*dwStyle*/, int /*X*/,
                     int /*Y*/, int /*nWidth*/, int /*nHeight*/, HWND /*hWndParent*/, HMENU /*hMenu*/,
                     HINSTANCE /*hInstance*/, LPVOID /*lpParam*/) {
  State& st = TheState();
  std::u16string className;
  WNDPROC proc;
  {
    platform::MutexLock lock(&st.mutex);
    const WindowClass* cls = lpClassName ? FindClassLocked(st, lpClassName) : nullptr;
    if (cls == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    className = cls->name;
    proc = cls->proc;
  }
  std::u16string title = lpWindowName ? std::u16string(lpWindowName) : std::u16string();
  if (title.size() > kMaxTitle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string classes = ClassEntryDir();
  if (classes.empty()) return nullptr;

  std::optional<Endpoint> endpoint = CreateEndpoint();
  if (!endpoint) return nullptr;
  std::string entryPath = classes + "/" + HandleName(endpoint->handle);
  if (!WriteClassEntry(entryPath, className, title)) {
    platform::SetLastErrorFromErrno(errno);
    ::unlink(endpoint->path.c_str());
    return nullptr;
  }
  HWND hWnd = DwordToHwnd(endpoint->handle);
  {
    platform::MutexLock lock(&st.mutex);
    if (!StartAcceptorLocked(st)) {
      platform::SetLastErrorFromErrno(errno);
      ::unlink(endpoint->path.c_str());
      ::unlink(entryPath.c_str());
      return nullptr;
    }
    st.windows[endpoint->handle] =
        Window{proc, CurrentQueue(), std::this_thread::get_id(), std::move(endpoint->fd), endpoint->path, entryPath};
  }
  WakeAcceptor();

  if (proc(hWnd, WM_CREATE, 0, 0) == -1) {
    platform::MutexLock lock(&st.mutex);
    RemoveWindowLocked(st, endpoint->handle);
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return hWnd;
}

BOOL DestroyWindow(HWND hWnd) {
  State& st = TheState();
  DWORD handle = HandleToDword(hWnd);
  WNDPROC proc;
  {
    platform::MutexLock lock(&st.mutex);
    auto it = st.windows.find(handle);
    if (it == st.windows.end() || it->second.destroying) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (it->second.owner != std::this_thread::get_id()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    it->second.destroying = true;
    proc = it->second.proc;
  }
  proc(hWnd, WM_DESTROY, 0, 0);
  platform::MutexLock lock(&st.mutex);
  RemoveWindowLocked(st, handle);
  return TRUE;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  std::string classes = ClassEntryDir();
  if (classes.empty()) return nullptr;
  DIR* dir = ::opendir(classes.c_str());
  if (dir == nullptr) {
    platform::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  std::vector<DWORD> handles;
  while (dirent* entry = ::readdir(dir)) {
    if (std::optional<DWORD> handle = ParseHandleName(entry->d_name)) handles.push_back(*handle);
  }
  ::closedir(dir);
  std::sort(handles.begin(), handles.end());

  for (DWORD handle : handles) {
    std::optional<ClassEntry> entry = ReadClassEntry(classes + "/" + HandleName(handle));
    if (!entry) continue;
    if (lpClassName && !platform::EqualIgnoringAsciiCase(entry->className, lpClassName)) continue;
    if (lpWindowName && !platform::EqualIgnoringAsciiCase(entry->title, lpWindowName)) continue;
    if (IsWindow(DwordToHwnd(handle))) return DwordToHwnd(handle);
    RemoveLeftover(handle);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL IsWindow(HWND hWnd) {
  DWORD savedError = GetLastError();
  std::optional<std::string> path = SocketPath(HandleToDword(hWnd));
  SetLastError(savedError);
  if (!path) return FALSE;
  {
    State& st = TheState();
    platform::MutexLock lock(&st.mutex);
    auto it = st.windows.find(HandleToDword(hWnd));
    if (it != st.windows.end() && it->second.socketPath == *path) return TRUE;
  }
  return EndpointAlive(*path) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  MSG msg{hWnd, Msg, wParam, lParam, TickCount(), {0, 0}};
  if (hWnd == nullptr) {
    if (Enqueue(*CurrentQueue(), msg, false)) return TRUE;
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  DWORD handle = HandleToDword(hWnd);
  std::optional<std::string> path = SocketPath(handle);
  if (!path) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    State& st = TheState();
    platform::MutexLock lock(&st.mutex);
    auto it = st.windows.find(handle);
    if (it != st.windows.end() && it->second.socketPath == *path) {
      if (it->second.destroying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      if (Enqueue(*it->second.queue, msg, false)) return TRUE;
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
  }

  platform::UniqueFd fd = ConnectTo(*path, kPostTimeoutMs);
  if (!fd.Valid()) {
    SetLastError(errno == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Record record = {};
  coding::EncodeFixed32LE(record.data() + kRecordMessageOffset, Msg);
  coding::EncodeFixed32LE(record.data() + kRecordWParamOffset, wParam);
  coding::EncodeFixed32LE(record.data() + kRecordLParamOffset, static_cast<std::uint32_t>(lParam));
  coding::EncodeFixed32LE(record.data() + kRecordZeroOffset, 0);
  if (!platform::SendAll(fd.Get(), record.data(), record.size())) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  {
    platform::MutexLock lock(&queue->mutex);
    queue->quit = true;
    queue->quitCode = nExitCode;
  }
  queue->ready.NotifyAll();
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  if (hWnd != nullptr) {
    State& st = TheState();
    platform::MutexLock lock(&st.mutex);
    auto it = st.windows.find(HandleToDword(hWnd));
    if (it == st.windows.end() || it->second.queue != queue) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  bool anyId = wMsgFilterMin == 0 && wMsgFilterMax == 0;
  auto matches = [&](const MSG& m) {
    if (m.message == WM_QUIT) return true;
    if (hWnd != nullptr && m.hwnd != hWnd) return false;
    return anyId || (m.message >= wMsgFilterMin && m.message <= wMsgFilterMax);
  };

  platform::MutexLock lock(&queue->mutex);
  for (;;) {
    auto it = std::find_if(queue->messages.begin(), queue->messages.end(), matches);
    if (it != queue->messages.end()) {
      *lpMsg = *it;
      bool wasFull = queue->messages.size() == kQueueLimit;
      queue->messages.erase(it);
      lock.Unlock();
      if (wasFull) WakeAcceptor();
      return lpMsg->message == WM_QUIT ? 0 : 1;
    }
    if (queue->quit) {
      queue->quit = false;
      *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, TickCount(), {0, 0}};
      return 0;
    }
    queue->ready.Wait(&queue->mutex);
  }
}

BOOL TranslateMessage(const MSG* /*lpMsg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
  WNDPROC proc = ProcedureOf(lpMsg->hwnd);
  return proc ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

LRESULT DefWindowProcW(HWND /*hWnd*/, UINT /*Msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/) { return 0; }

HGDIOBJ GetStockObject(int i) {
  static int whiteBrush;
  return i == WHITE_BRUSH ? static_cast<HGDIOBJ>(&whiteBrush) : nullptr;
}
