// Test builds only (compiled into the program when ZORVAK_TEST_SEAMS is on): the person at the
// connectivity dialog of the test mode, for runs where nobody sits at it. The test switch
// QUILLBAY_TEST_CONNECTIVITY_DIALOG names a picture file: the dialog, once shown with its run
// done, is photographed into it, its lines are printed on standard output ("dialog: ...") and its
// OK button is clicked.
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <string>

#include "win/dialoghost.h"
#include "win/test_switch.h"

namespace {

void answer(QDialog* dialog, const std::string& picture)
{
    auto* list = dialog->findChild<QListWidget*>("hosts");
    auto* status = dialog->findChild<QLabel*>("status");
    auto* ok = dialog->findChild<QPushButton*>("ok");
    if (!list || !ok)
        return;
    std::printf("dialog: %s\n", dialog->windowTitle().toStdString().c_str());
    for (int i = 0; i < list->count(); ++i)
        std::printf("dialog: %s\n", list->item(i)->text().replace('\t', "  ").toStdString().c_str());
    if (status)
        std::printf("dialog: %s\n", status->text().toStdString().c_str());
    std::fflush(stdout);
    dialog->grab().save(QString::fromStdString(picture));
    ok->click();
}

struct Installer {
    Installer()
    {
        auto picture = win::testSwitch("QUILLBAY_TEST_CONNECTIVITY_DIALOG");
        if (!picture)
            return;
        const std::string path = *picture;
        win::ui::setShownHook([path](QWidget* widget) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (dialog && dialog->objectName() == "connectivityTests")
                QTimer::singleShot(0, dialog, [dialog, path] { answer(dialog, path); });
        });
    }
} installer;

} // namespace
