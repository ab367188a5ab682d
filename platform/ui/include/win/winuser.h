// Message boxes, beeps and the window handles the suite's dialogs use, in the Win32 shape, on the
// dialog host (win/dialoghost.h).
#pragma once

#include "win/types.h"

namespace win {

// ---- MessageBox buttons, icons, defaults and modality --------------------------------------------
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_RETRYCANCEL = 0x00000005;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
inline constexpr UINT MB_TYPEMASK = 0x0000000F;

inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONERROR = MB_ICONHAND;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;
inline constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr UINT MB_ICONMASK = 0x000000F0;

inline constexpr UINT MB_DEFBUTTON1 = 0x00000000;
inline constexpr UINT MB_DEFBUTTON2 = 0x00000100;
inline constexpr UINT MB_DEFBUTTON3 = 0x00000200;
inline constexpr UINT MB_DEFMASK = 0x00000F00;

inline constexpr UINT MB_APPLMODAL = 0x00000000;
inline constexpr UINT MB_SYSTEMMODAL = 0x00001000;
inline constexpr UINT MB_TASKMODAL = 0x00002000;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;

// ---- dialog results ------------------------------------------------------------------------------
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

/// Shows a message box on the dialog host and returns the button pressed (IDOK, IDCANCEL, ...),
/// or 0 when no box can be shown. Texts are ANSI (Windows-1252). `owner` may be nullptr or a
/// window of the host; the box is modal to it. Closing the box (Escape, window close) answers
/// IDCANCEL when it has a Cancel button, IDOK for a box with the OK button only.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
/// The language of the buttons is the system's; `language` is accepted and not used.
int MessageBoxExA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD language);
int MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD language);
/// The answer of a box that closed itself when its time ran out.
inline constexpr int MB_TIMEDOUT = 32000;
/// A message box that closes itself after `milliseconds` (INFINITE: never), answering
/// MB_TIMEDOUT then; otherwise as MessageBoxExA.
int MessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD language, DWORD milliseconds);

/// Plays the beep of the given icon kind (0xFFFFFFFF: the simple beep). TRUE.
BOOL MessageBeep(UINT type);

/// The host's active dialog (see win::ui::activeDialog), or nullptr.
HWND GetActiveWindow();
HWND GetForegroundWindow();
HWND GetFocus();
/// The desktop: a handle that owns nothing (dialogs given it as owner have no owner).
HWND GetDesktopWindow();

} // namespace win
