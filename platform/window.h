// Windows and window messages: message endpoints that every process of the
// device can find, test and post to.
//
// A window is a Unix stream socket listening at
// <device root>/run/windows/HHHHHHHH (the handle in 8 upper-case hex digits),
// owned by the process that created it. Posting connects, writes one 16-byte
// record (message id, wParam, lParam as 32-bit little-endian numbers, then 4
// zero bytes) and closes. A process accepts the records for its windows on a
// thread of its own and queues each to the thread that created the window;
// GetMessageW takes them from the calling thread's queue.
//
// A window handle is a 32-bit value in a pointer type, never 0 and never
// 0xFFFFFFFF, unique among the device's live windows: HandleToDword and
// DwordToHwnd carry it through 32-bit integers (a VM's view of it).
//
// Classes are per process (RegisterClassW); run/classes/HHHHHHHH holds the
// class name and title of each live window, so FindWindowW(class, NULL) works
// from any process. RegisterWindowMessageW gives every process of the device
// the same id for the same name for the life of the device root.
//
// Only processes of the same user (or root) can post: other peers are hung up
// on. A child forked without exec starts with the parent's classes but none of
// its windows or queued messages.
//
// Every call that fails sets the last error (platform/errors.h).
#pragma once

#include <cstdint>

#include "platform/win_types.h"

#ifndef CALLBACK
#define CALLBACK
#endif

using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using HGDIOBJ = void*;

// A window procedure: gets each message dispatched to its window.
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;  // the target window; nullptr for a message posted to the thread
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // milliseconds of a monotonic clock when the message was queued
  POINT pt;    // always 0, 0: there is no pointer
};

// Not in the common error table.
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

// Class styles.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;

// Window styles.
constexpr DWORD WS_DISABLED = 0x08000000u;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Stock objects.
constexpr int WHITE_BRUSH = 0;

// A window handle as the 32-bit number it is, and back.
inline DWORD HandleToDword(HWND hWnd) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hWnd)); }
inline HWND DwordToHwnd(DWORD value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }

// Records a window class for this process and returns its atom (non-zero).
// Requires lpszClassName (1..255 units) and lpfnWndProc; the other fields
// mean nothing without a screen. 0 with ERROR_CLASS_ALREADY_EXISTS when this process has
// that class already (names compared without regard to ASCII case),
// ERROR_INVALID_PARAMETER for a missing name or procedure.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);

// Creates a window of a class registered by this process (by name, or by the
// atom as a pointer value below 0x10000), owned by the calling thread: makes
// its endpoint, enters it in run/classes/, then sends WM_CREATE to the
// procedure with lParam 0 (a pointer does not fit an LPARAM). A procedure that
// answers WM_CREATE with -1 fails the creation (ERROR_GEN_FAILURE). Position,
// size, styles, parent and menu mean nothing without a screen. nullptr on
// failure: ERROR_CANNOT_FIND_WND_CLASS for an unknown class,
// ERROR_INVALID_PARAMETER for a title over 4096 units, ERROR_BUFFER_OVERFLOW
// (111, "file name too long") when the device root makes the socket path
// longer than 107 bytes (with one ERROR line on standard error), otherwise the
// system's error.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);

// Destroys a window of the calling thread: sends WM_DESTROY to its procedure,
// then removes its endpoint and its class entry; messages still queued for it
// are dropped. FALSE with ERROR_INVALID_WINDOW_HANDLE for a window this
// process does not have (or one already being destroyed), ERROR_ACCESS_DENIED
// for a window of another thread. A process that ends removes the endpoints
// of its remaining windows; one that is killed leaves them behind as
// leftovers, which are not windows.
BOOL DestroyWindow(HWND hWnd);

// A live window with that class name and title (each compared without regard
// to ASCII case; a null one matches every window), from any process of the
// device; nullptr with ERROR_FILE_NOT_FOUND when there is none. Leftovers met
// on the way are removed.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);

// TRUE exactly while the window's endpoint accepts connections.
BOOL IsWindow(HWND hWnd);

// Queues a message for a window of any process of the device (a null hWnd:
// for the calling thread). FALSE with ERROR_INVALID_WINDOW_HANDLE when the
// window does not exist or its process died, ERROR_NOT_ENOUGH_QUOTA when the
// owning thread's queue holds 10000 messages (for another process's window:
// stays full for 2 s).
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Asks the calling thread's message loop to end: its GetMessageW returns 0
// with WM_QUIT (wParam = nExitCode) once the messages queued before are taken.
void PostQuitMessage(int nExitCode);

// Waits for the next message of the calling thread: one posted to a window
// the thread created, or to the thread itself. With hWnd not null only that
// window's messages; with a non-zero range only ids in [min, max]. WM_QUIT
// always matches. Returns 0 for WM_QUIT, -1 on error (a null lpMsg:
// ERROR_INVALID_PARAMETER; a window that is not the thread's:
// ERROR_INVALID_WINDOW_HANDLE), otherwise 1.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);

// Nothing to translate without a keyboard: returns FALSE.
BOOL TranslateMessage(const MSG* lpMsg);

// Calls the procedure of the message's window (of this process) on the
// calling thread and returns its result; 0 for a thread message, a null lpMsg
// or a window that is gone.
LRESULT DispatchMessageW(const MSG* lpMsg);

// The default answer to every message: 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The device-wide id (0xC000..0xFFFF) of a named message: the same for the
// same name (ASCII case ignored) in every process, for the life of the device
// root (the table is run/window-messages). 0 on failure:
// ERROR_INVALID_PARAMETER for a null, empty or over 255 units long name,
// ERROR_NOT_ENOUGH_MEMORY when every id is taken, else the system's error.
UINT RegisterWindowMessageW(LPCWSTR lpString);

// A stock drawing object: a non-null token for WHITE_BRUSH, nullptr for the
// others (nothing draws).
HGDIOBJ GetStockObject(int i);
