// The control panel: the icon grid of the suite's settings, tests and card actions.
#include <QApplication>

#include "control_panel_actions.h"
#include "actions.h"
#include "connectivity_tests.h"
#include "control_panel_app.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    std::vector<std::string> arguments(argv, argv + argc);
    quillbay::RegisterSupportActions();
    quillbay::externalActions().connectivityTests = quillbay::ShowConnectivityTests;
    quillbay::CVKTControlPanelApp app;
    if (!app.InitInstance(arguments))
        return 0;
    return application.exec();
}
