/*
 * Fills the shared external actions object with three callbacks and opens nothing itself. When one
 * is invoked, it wraps the caller's language table in a text source and hands that to the CA
 * installation, the version dialog or the support window.
 */
#include "control_panel_actions.h"

#include "actions.h"
#include "ca_install_action.h"
#include "language_table.h"
#include "support_dialogs.h"
#include "version_information.h"
#include "win/dialoghost.h"
#include "win/text.h"
#include "win/winuser.h"
#include "zorvak/trace.h"

namespace quillbay {
namespace {

// The returned source keeps a reference to `languages`, so the table must outlive it; each call
// looks the text up again and converts it to UTF-8.
TextSource textsOf(LanguageTable& languages)
{
    return [&languages](int id) { return win::wideToUtf8(languages.Text(id)); };
}

} // namespace

void RegisterSupportActions()
{
    ExternalActions& actions = externalActions();
    actions.installCaCertificates = [](LanguageTable& languages) {
        InstallCaCertificates(textsOf(languages), [](const std::string& text, const std::string& caption, win::UINT flags) {
            win::MessageBoxW(nullptr, win::utf8ToWide(text).c_str(), win::utf8ToWide(caption).c_str(), flags);
        });
    };
    actions.versionInformation = [](LanguageTable& languages, const std::string& productCode) {
        win::ui::runDialog([&] {
            CVersionInformation dialog(textsOf(languages), productCode, ConnectedReaders);
            return dialog.exec();
        });
    };
    actions.supportDialog = [](LanguageTable& languages) {
        TraceWrite("Starting Support");
        SystemSupportServices services(textsOf(languages), languages.CurrentCode());
        ShowSupport(textsOf(languages), services);
    };
}

} // namespace quillbay
