// For the demo: runs the collector's window, has it export and convert with the older suite's
// tools into the file given, and tells what the window shows.
//   ledgerkin_demo <collector folder> <chosen file> <picture.png>     (Windows paths, picture a host path)
#include <cstdio>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "LedgerkinScreen.h"
#include "dialog_driver.h"
#include "win/dialoghost.h"
#include "win/machine.h"
#include "win/text.h"

using namespace ledgerkin;

int main(int argc, char** argv)
{
    // Exit code 2 stands for wrong use. The later exits give 1 when the extraction could not start
    // or failed, and 0 when it succeeded.
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <collector folder> <chosen file> <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    std::vector<std::string> boxes;
    // Set before the form exists, so that a warning raised while the window starts is recorded and
    // answered too. Without the click a message box would wait for an answer that nobody gives.
    win::ui::setShownHook([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
        }
    });
    LedgerkinOptions options;
    options.ownFolder = win::utf8ToWide(argv[1]);
    TFormLedgerkin form(std::move(options));
    form.show();
    QTest::qWait(100);
    std::printf("The window is up: \"%s\", in language %s.\n", form.windowTitle().toUtf8().constData(),
                form.FLanguage.c_str());
    if (!form.ButtonExtract->isEnabled()) {
        std::printf("The Extract button is disabled.\n");
        return 1;
    }
    const std::string chosen = argv[2];
    // Armed before the click on Extract, because that click opens the dialog and may not return
    // until it is answered. The Qt dialog browses the host's files, so the Windows path is turned
    // into a host path first.
    testing::onNextModal([&](QWidget* w) {
        if (auto* dialog = qobject_cast<QFileDialog*>(w))
            testing::typeFileName(dialog, win::hostPath(chosen));
    });
    std::printf("Clicking \"%s\" and typing %s in the file dialog.\n",
                form.ButtonExtract->text().toUtf8().constData(), chosen.c_str());
    QTest::mouseClick(form.ButtonExtract, Qt::LeftButton);
    QTest::qWait(50);
    testing::savePicture(&form, argv[3]);
    // The result is taken from what the window shows, the visible Image8, and not from the files
    // on disk.
    const bool success = form.Image8->isVisible();
    if (success)
        std::printf("The window shows the success mark and \"%s\"\n", form.Label5->text().toUtf8().constData());
    else
        std::printf("The window shows the failure mark.\n");
    for (const std::string& box : boxes)
        std::printf("Message box: %s\n", box.c_str());
    std::printf("Picture of the window: %s\n", argv[3]);
    return success ? 0 : 1;
}
