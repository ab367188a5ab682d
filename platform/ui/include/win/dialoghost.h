// The dialog host: runs a dialog of the suite modally for the calling thread, in any process.
//
// Dialogs are Qt Widgets windows. They live on the process's user-interface thread:
//   - in a Qt program, the thread of its QApplication: a call from that thread runs the dialog
//     right there (nested event loop), a call from any other thread hands the dialog over to it
//     and waits for the result;
//   - in a program without a QApplication (a console program, a service), the host starts a
//     user-interface thread of its own with a QApplication on the first call and keeps it until
//     the process ends; the calling thread waits for the result.
// Either way the caller sees a modal call: it returns when the dialog has ended, with its result.
//
// One dialog at a time per process: calls from threads other than the user-interface thread take
// the host's dialog lock for the whole run, so a second caller waits for the first dialog to end.
// A dialog may open further dialogs (message boxes, a nested dialog) from its own code: those run
// on the user-interface thread and nest.
//
// Display: the platform plugin is Qt's choice (QT_QPA_PLATFORM, X11 through DISPLAY). A process
// with neither a display nor a chosen plugin gets the "offscreen" plugin instead of an abort.
// Nobody answers a dialog on the offscreen platform: tests answer theirs through setShownHook.
#pragma once

#include <functional>

#include "win/types.h"

class QWidget;

namespace win::ui {

/// Runs `body` on the user-interface thread and returns its result. `body` builds its dialog and
/// runs it (QDialog::exec). Returns -1 (ERROR_NOT_SUPPORTED as last error) when no user
/// interface can be had (a QCoreApplication that is not a QApplication is running).
int runDialog(const std::function<int()>& body);

/// Runs `work` on the user-interface thread without the dialog lock and waits for it (for short
/// work such as showing or hiding a control from another thread). From the user-interface thread
/// it runs at once.
void runOnUiThread(const std::function<void()>& work);

/// Whether the calling thread is the user-interface thread.
bool isUiThread();

/// The window handle of a dialog and back. A handle names a top-level window of the host's
/// user-interface thread; widgetOf gives nullptr for a handle that names no live window.
HWND hwndOf(QWidget* window);
QWidget* widgetOf(HWND window);

/// The host's top-most dialog, or nullptr (the active window for GetActiveWindow/GetFocus).
HWND activeDialog();

/// For tests and automation: called on the user-interface thread each time a dialog or message
/// box of this process has been shown and its event loop runs. nullptr removes the hook.
void setShownHook(std::function<void(QWidget*)> hook);

} // namespace win::ui
