// Ledgerkin: has the older client suite's tools export the beneficiaries and debtors and convert
// them into an XML file for upload to the web platform.
#include <QApplication>
#include <QScreen>

#include "LedgerkinScreen.h"
#include "win/module.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ledgerkin::LedgerkinOptions options;
    win::WCHAR self[win::MAX_PATH];
    const win::DWORD length = win::GetModuleFileNameW(nullptr, self, win::MAX_PATH);
    if (length > 0 && length < win::MAX_PATH)
        options.ownFolder = ledgerkin::folderOf(self);
    ledgerkin::TFormLedgerkin FormLedgerkin(std::move(options));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        FormLedgerkin.move(screen->availableGeometry().center() - FormLedgerkin.rect().center());
    FormLedgerkin.show();
    return application.exec();
}
