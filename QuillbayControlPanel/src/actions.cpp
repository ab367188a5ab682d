/*
 * Turns an action number from one of two sets into the work behind it: a modal dialog on the
 * dialog host, a web page whose address is put together from the registry, or a callback plugged
 * in from elsewhere. The two sets number the same actions differently, so an id means something
 * only together with its dispatcher. Callbacks are looked up at the moment of the call, so they
 * must be assigned before the action is picked.
 */
#include "actions.h"

#include <memory>

#include <QDialog>

#include "card_dialogs.h"
#include "options_dialogs.h"
#include "pin_pad_migration.h"
#include "settings.h"
#include "win/dialoghost.h"
#include "win/shellexec.h"
#include "win/winuser.h"
#include "zorvak/trace.h"

namespace quillbay {

namespace {

void unavailable(const char* name)
{
    const std::string text = std::string("Action not available in this build: ") + name;
    TraceError(text.c_str());
}

template <typename Dialog, typename... Args>
void showDialog(Args&&... args)
{
    // The dialog is built inside the callable, so it is constructed, run and destroyed wherever
    // runDialog executes it. The arguments are captured by reference and must stay alive until the
    // callable has finished.
    win::ui::runDialog([&] {
        Dialog dialog(std::forward<Args>(args)...);
        return dialog.exec();
    });
}

void installCa(LanguageTable& languages)
{
    // An empty std::function tests false; calling one without this check would throw
    // std::bad_function_call.
    if (externalActions().installCaCertificates)
        externalActions().installCaCertificates(languages);
    else
        unavailable("InstallCaCertificates");
}

void versionInformation(LanguageTable& languages, const std::string& productCode)
{
    if (externalActions().versionInformation)
        externalActions().versionInformation(languages, productCode);
    else
        unavailable("CVersionInformation");
}

void connectivity(const std::string& productCode, LanguageTable& languages)
{
    if (externalActions().connectivityTests)
        externalActions().connectivityTests(productCode, true, languages);
    else
        unavailable("ShowConnectivityTests");
}

void unknownAction(int id)
{
    const std::string text = "Action: Id = " + std::to_string(id);
    win::MessageBoxA(nullptr, text.c_str(), nullptr, win::MB_OK);
}

} // namespace

ExternalActions& externalActions()
{
    // Created on the first call, so callbacks can be assigned even during static initialisation of
    // another source file.
    static ExternalActions actions;
    return actions;
}

void runModal(QWidget& dialog)
{
    // A widget that is not a QDialog makes the cast null, and the call then does nothing.
    if (auto* d = qobject_cast<QDialog*>(&dialog))
        win::ui::runDialog([d] { return d->exec(); });
}

void RunFullSetAction(int id, LanguageTable& languages, QWidget* view, const std::string& productCode)
{
    switch (id) {
    case 0: showDialog<CCspOptions>(languages); break;
    case 1: showDialog<CRipOptions>(languages); break;
    // Ids 2 to 6 map to page kinds 1, 3, 4, 5 and 6, so id 3 opens UserGuide; kind 2 has no id in
    // this set.
    case 2: OpenWebPage(1, languages, productCode); break;
    case 3: OpenWebPage(3, languages, productCode); break;
    case 4: OpenWebPage(4, languages, productCode); break;
    case 5: OpenWebPage(5, languages, productCode); break;
    case 6: OpenWebPage(6, languages, productCode); break;
    case 7: installCa(languages); break;
    case 8: versionInformation(languages, productCode); break;
    case 9: showDialog<CInstallOwnCertificate>(languages, view); break;
    case 10: connectivity(productCode, languages); break;
    case 11: ChangeCardPin(languages); break;
    case 12: showDialog<CDisplayCardInfo>(languages); break;
    case 13: showDialog<CQelOptions>(languages); break;
    default: unknownAction(id); break;
    }
}

void RunWqzSetAction(int id, LanguageTable& languages, QWidget* view, const std::string& productCode)
{
    switch (id) {
    case 0: showDialog<CInstallOwnCertificate>(languages, view); break;
    case 1: ChangeCardPin(languages); break;
    case 2: versionInformation(languages, productCode); break;
    case 3: showDialog<CDisplayCardInfo>(languages); break;
    case 4:
        if (externalActions().supportDialog)
            externalActions().supportDialog(languages);
        else
            unavailable("support dialog");
        break;
    // This set passes a fixed product code to the test instead of the caller's productCode.
    case 5: connectivity("WQZ", languages); break;
    case 6: installCa(languages); break;
    case 10: {
        // the grid passes 0 to 6 only: nothing in this build starts the migration
        auto migration = std::make_unique<PPRMigrationCtrl>(&languages, view);
        migration->Run();
        break;
    }
    default: unknownAction(id); break;
    }
}

void OpenWebPage(int kind, LanguageTable&, const std::string& productCode)
{
    // The kind is used directly as the index, so slot 0 is a null filler that the range check
    // below keeps from being read.
    static const char* const pages[] = {nullptr,           "WebSite",      "Registration", "UserGuide",
                                        "FaqEndUser",      "FaqAdministrator", "CheckService", "DownloadCA"};
    if (kind < 1 || kind > 7)
        return;
    const std::string environment = SuiteEnvironment();
    bool haveDomain = false;
    bool havePage = false;
    // The domain depends on product and environment, the page on the product alone, so one page
    // entry serves all environments.
    const std::string domain =
        ReadText(win::HKEY_LOCAL_MACHINE, WebDomainKey(productCode, environment), "Domain", nullptr, &haveDomain);
    const std::string page =
        ReadText(win::HKEY_LOCAL_MACHINE, ProductControlPanelKey(productCode), pages[kind], nullptr, &havePage);
    // If either value is missing, nothing opens and no message appears.
    if (!haveDomain || !havePage)
        return;
    const std::string address = domain + "\\" + page;
    win::ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, win::SW_SHOWNORMAL);
}

} // namespace quillbay
