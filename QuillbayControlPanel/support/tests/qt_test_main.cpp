// The main of the support windows' tests: GoogleTest in a Qt application, offscreen unless told.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* application = new QApplication(argc, argv); // kept: platform plugins keep caches
    (void)application;
    return RUN_ALL_TESTS();
}
