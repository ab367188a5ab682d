// The QApplication of a test program whose windows are drawn offscreen (made once, kept to the end).
#pragma once

#include <QApplication>

namespace quillbay::testing {

inline QApplication& offscreenApplication()
{
    static int argc = 3;
    static char name[] = "quillbay_tests", platform[] = "-platform", offscreen[] = "offscreen";
    static char* argv[] = {name, platform, offscreen, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace quillbay::testing
