// The person at the control panel's test mode, offscreen: the program's start sequence runs in
// this process with the given command line, and the connectivity dialog it shows is photographed,
// its lines printed ("dialog: ...") and closed with OK, as a person reads it and clicks.
//   quillbay_test_mode_driver PICTURE TEST_<code> [LANGUAGE]
// Exits 0 when the dialog was shown.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "actions.h"
#include "connectivity_tests.h"
#include "control_panel_app.h"
#include "win/dialoghost.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillbay_test_mode_driver PICTURE TEST_<code> [LANGUAGE]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString picture = QString::fromLocal8Bit(argv[1]);
    bool shown = false;
    quillbay::externalActions().connectivityTests = quillbay::ShowConnectivityTests;
    win::ui::setShownHook([&](QWidget* widget) {
        auto* dialog = qobject_cast<quillbay::CConnectivityTests*>(widget);
        if (!dialog)
            return;
        shown = true;
        std::printf("dialog: %s\n", dialog->isModal() ? "modal" : "not modal");
        auto* list = dialog->findChild<QListWidget*>("hosts");
        for (int i = 0; i < list->count(); ++i)
            std::printf("dialog: %s\n", list->item(i)->text().replace('\t', "  ").toStdString().c_str());
        std::printf("dialog: %s\n", dialog->findChild<QLabel*>("status")->text().toStdString().c_str());
        std::fflush(stdout);
        dialog->grab().save(picture);
        QTimer::singleShot(0, dialog, [dialog] { dialog->findChild<QPushButton*>("ok")->click(); });
    });
    std::vector<std::string> arguments{"QuillbayControlPanel"};
    for (int i = 2; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    {
        quillbay::CVKTControlPanelApp app;
        app.InitInstance(arguments);
    }
    win::ui::setShownHook(nullptr);
    return shown ? 0 : 1;
}
