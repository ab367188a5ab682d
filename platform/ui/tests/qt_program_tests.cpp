// The dialog host in a Qt program: dialogs asked for from a worker thread run on the program's
// GUI thread while the worker waits; dialogs asked for on the GUI thread run there at once.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "win/dialoghost.h"
#include "win/winuser.h"

using namespace win;

namespace {

QThread* g_guiThread = nullptr;

class QtProgramHost : public ::testing::Test {
protected:
    void TearDown() override { ui::setShownHook(nullptr); }
};

TEST_F(QtProgramHost, WorkerThreadDialogRunsOnTheGuiThread)
{
    ASSERT_NE(QThread::currentThread(), g_guiThread); // the tests run on a worker thread
    QThread* ranOn = nullptr;
    ui::setShownHook([&](QWidget* w) {
        ranOn = QThread::currentThread();
        qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
    });
    EXPECT_EQ(MessageBoxA(nullptr, "from a worker", "worker", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(ranOn, g_guiThread);
}

TEST_F(QtProgramHost, OwnDialogOfTheSuiteRunsModallyForTheWorker)
{
    ui::setShownHook([](QWidget* w) {
        if (auto* d = qobject_cast<QDialog*>(w)) {
            d->done(42);
        }
    });
    const int result = ui::runDialog([] {
        QDialog dialog;
        dialog.setWindowTitle("suite dialog");
        return dialog.exec();
    });
    EXPECT_EQ(result, 42);
}

TEST_F(QtProgramHost, GuiThreadCallRunsAtOnce)
{
    ui::setShownHook([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
    int result = 0;
    bool onGui = false;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            onGui = ui::isUiThread();
            result = MessageBoxA(nullptr, "from the GUI thread", "gui", MB_OKCANCEL);
        },
        Qt::BlockingQueuedConnection);
    EXPECT_TRUE(onGui);
    EXPECT_EQ(result, IDOK);
}

} // namespace

int main(int argc, char** argv)
{
    // Kept to the end of the process: the offscreen plugin does not free its screens on exit.
    static QApplication* application = new QApplication(argc, argv);
    QApplication& app = *application;
    g_guiThread = QThread::currentThread();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    std::thread tests([&] {
        rc = RUN_ALL_TESTS();
        QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    tests.join();
    return rc;
}
