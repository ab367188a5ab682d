// The PIN dialog asked for by a worker thread of a Qt program: it runs on the program's GUI
// thread while the worker waits for its result.
#include <QApplication>
#include <QThread>

#include <thread>

#include <gtest/gtest.h>

#include "dialog_script.h"
#include "fake_services.h"
#include "test_support.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/pin_dialogs.h"

using namespace win;
using namespace zorvak::dialogs;
using namespace dialogtest;

namespace {

QThread* g_guiThread = nullptr;

class QtProgram : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        writeCspPath();
        trustBuildRoot();
        installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
    }
    FakeServices services;
};

TEST_F(QtProgram, AWorkerThreadGetsThePinDialogOnTheGuiThread)
{
    ASSERT_NE(QThread::currentThread(), g_guiThread);
    QThread* dialogThread = nullptr;
    DialogScript script([&](QDialog* d) {
        dialogThread = QThread::currentThread();
        services.insertCard();
        ASSERT_TRUE(waitFor([d] { return pinEdit(d)->isEnabled() && (visible(d, 1047) || visible(d, 1076)); }));
        QTest::keyClicks(pinEdit(d), "123456");
        QTest::keyClick(pinEdit(d), Qt::Key_Return);
    });
    std::string reader;
    DialogConnection connection;
    EXPECT_EQ(InquirePIN("Harnik_Tesq_Harnik", nullptr, 0, nullptr, nullptr, nullptr, &reader, &connection, nullptr), 0);
    EXPECT_EQ(dialogThread, g_guiThread);
    EXPECT_TRUE(connection.open);
}

TEST_F(QtProgram, TheCardRequestDialogFromTheGuiThreadItself)
{
    int result = -1;
    DialogScript script([&](QDialog* d) { services.insertCard(); });
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            std::string reader;
            DialogConnection connection;
            result = IntroDialog(nullptr, "Harnik_Tesq_Harnik", nullptr, false, &reader, &connection);
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(result, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // A machine without a display (CI, plain ctest) runs the program offscreen, as the dialog
    // host does for programs without a QApplication of their own.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Kept to the end of the process: the offscreen plugin does not free its screens on exit.
    static QApplication* application = new QApplication(argc, argv);
    g_guiThread = QThread::currentThread();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    std::thread tests([&] {
        rc = RUN_ALL_TESTS();
        QMetaObject::invokeMethod(application, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    tests.join();
    return rc;
}
