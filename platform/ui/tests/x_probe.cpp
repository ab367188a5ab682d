// Shows a message box through the dialog host and answers it as a user would; prints the Qt
// platform that showed it. Run by the X test under a private X server.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>
#include <string>

#include "win/dialoghost.h"
#include "win/winuser.h"

int main()
{
    std::string platform;
    win::ui::setShownHook([&platform](QWidget* w) {
        platform = QGuiApplication::platformName().toStdString();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            box->button(QMessageBox::Retry)->click();
        }
    });
    const int result = win::MessageBoxA(nullptr, "Shown on X", "probe", win::MB_RETRYCANCEL);
    std::printf("%s %d\n", platform.c_str(), result);
    return result == win::IDRETRY ? 0 : 1;
}
