// The dispatchers of the action sets and the actions that open web pages.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace quillbay {

class LanguageTable;

/// Actions built in other parts of the control panel; each runs modally on the window thread.
/// An action that is not there is traced and does nothing.
struct ExternalActions {
    std::function<void(LanguageTable&)> installCaCertificates;
    /// Language table, product code.
    std::function<void(LanguageTable&, const std::string&)> versionInformation;
    /// Product code, test-log switch, language table.
    std::function<void(const std::string&, bool, LanguageTable&)> connectivityTests;
    std::function<void(LanguageTable&)> supportDialog;
};
ExternalActions& externalActions();

void RunFullSetAction(int id, LanguageTable& languages, QWidget* view, const std::string& productCode);
void RunWqzSetAction(int id, LanguageTable& languages, QWidget* view, const std::string& productCode);

/// Opens the page of `kind` (1 WebSite, 2 Registration, 3 UserGuide, 4 FaqEndUser,
/// 5 FaqAdministrator, 6 CheckService, 7 DownloadCA) of the product in the current environment.
void OpenWebPage(int kind, LanguageTable& languages, const std::string& productCode);

/// Runs a dialog of the control panel modally on the dialog host.
void runModal(QWidget& dialog);

} // namespace quillbay
