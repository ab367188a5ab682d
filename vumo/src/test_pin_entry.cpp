// Test builds only (compiled into the host when ZORVAK_TEST_SEAMS is on): the user at the
// provider's PIN dialog, for end-to-end runs where nobody sits at the dialog. The test switch
// ZORVAK_VUMO_TEST_PIN_ENTRY holds what the user does: a PIN to type and confirm, "cancel", or
// "ignore" (the dialog stays open until the run ends).
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <string>

#include "win/dialoghost.h"
#include "win/test_switch.h"

namespace {

bool shown(QDialog* dialog, int id)
{
    auto* control = dialog->findChild<QWidget*>(QString("control%1").arg(id));
    return control != nullptr && !control->isHidden();
}

void act(QDialog* dialog, const std::string& entry)
{
    auto* edit = dialog->findChild<QWidget*>("control1000");
    if (!edit)
        return;
    // The dialog takes a PIN once the card is in and its sign button shows.
    if (!edit->isEnabled() || !(shown(dialog, 1047) || shown(dialog, 1076))) {
        QTimer::singleShot(50, dialog, [dialog, entry] { act(dialog, entry); });
        return;
    }
    if (entry == "cancel") {
        QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(430, 85));
        return;
    }
    QTest::keyClicks(edit, QString::fromStdString(entry));
    QTest::keyClick(edit, Qt::Key_Return);
}

struct Installer {
    Installer()
    {
        auto entry = win::testSwitch("ZORVAK_VUMO_TEST_PIN_ENTRY");
        if (!entry || *entry == "ignore")
            return;
        const std::string what = *entry;
        win::ui::setShownHook([what](QWidget* widget) {
            // The user acknowledges the provider's messages (a wrong PIN, a blocked PIN, ...).
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                if (auto* ok = box->button(QMessageBox::Ok))
                    QTimer::singleShot(0, ok, [ok] { ok->click(); });
                return;
            }
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (dialog && dialog->objectName() == "Auth_DlgBox")
                act(dialog, what);
        });
    }
} installer;

} // namespace
