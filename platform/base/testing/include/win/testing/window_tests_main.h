// The main of a test program that shows real windows: GoogleTest in a QApplication drawn on a
// private X server, or offscreen when none can be started (and when only listing the tests).
// Header only: the program that includes it links Qt Widgets itself.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <functional>

#include "win/testing/x_server.h"

namespace win::testing {

/// Runs every test; `beforeTests` runs once the application exists. The application is kept to
/// the end of the process: the platform plugins keep caches of it.
inline int runWindowTests(int argc, char** argv, const std::function<void()>& beforeTests = {})
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests) || !startPrivateXServer())
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
    if (beforeTests)
        beforeTests();
    const int result = RUN_ALL_TESTS();
    stopPrivateXServer();
    return result;
}

} // namespace win::testing
