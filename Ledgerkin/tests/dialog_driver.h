// Driving the collector's dialogs as a user does: the next modal dialog or popup menu, the file
// dialog's name typed in, and pictures of windows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

class QFileDialog;
class QWidget;

namespace ledgerkin::testing {

/// Calls `answer` once with the next modal dialog or popup menu that comes up.
void onNextModal(std::function<void(QWidget*)> answer);
/// Opens the folder of `file` (a host path) in the file dialog, types the file's name and
/// presses Return. False when the dialog has no name field.
bool typeFileName(QFileDialog* dialog, const std::filesystem::path& file);
/// Saves a picture of the widget as a PNG file.
void savePicture(QWidget* widget, const std::filesystem::path& file);

} // namespace ledgerkin::testing
