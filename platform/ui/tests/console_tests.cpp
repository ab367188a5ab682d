// The dialog host in a program without a QApplication: message boxes from the calling thread and
// from several threads at once, answered by the shown hook as a user would.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foreign_thread_check.h"
#include "win/dialoghost.h"
#include "win/winuser.h"

using namespace win;

namespace {

// Calls the message-box functions and checks what the box showed and which ID came back. The calls
// block, so a test first installs a shown hook, which the host calls with the box while the caller
// waits; unless a time-out was given, the hook has to end the box for the call to return.
// answerWith installs the common hook, which copies the box's properties into a Seen that the test
// reads afterwards. The last test instead runs a dialog in a child process and judges how that
// process ends.
struct Seen {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool onOwnThread = false;
};

/// Answers every box with `press` (a QMessageBox standard button; NoButton: Escape).
void answerWith(QMessageBox::StandardButton press, Seen* seen)
{
    ui::setShownHook([press, seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        if (seen != nullptr) {
            seen->caption = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->buttons = static_cast<int>(box->buttons().size());
            seen->onOwnThread = ui::isUiThread();
        }
        if (press == QMessageBox::NoButton) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        } else {
            // button() gives null for a button the box lacks, so press must be one that the box's
            // type offers.
            box->button(press)->click();
        }
    });
}

class ConsoleHost : public ::testing::Test {
protected:
    // A hook may hold references to the test's locals, so it must not stay installed after the
    // test body has returned.
    void TearDown() override { ui::setShownHook(nullptr); }
};

TEST_F(ConsoleHost, ButtonsAndResultsFollowTheFlags)
{
    struct Case {
        UINT type;
        QMessageBox::StandardButton press;
        int expected;
        int buttons;
    };
    // Rows with NoButton press Escape: a lone OK answers IDOK, and a box with Cancel answers
    // IDCANCEL.
    const Case cases[] = {
        {MB_OK, QMessageBox::Ok, IDOK, 1},
        {MB_OK, QMessageBox::NoButton, IDOK, 1},
        {MB_OKCANCEL, QMessageBox::Cancel, IDCANCEL, 2},
        {MB_OKCANCEL, QMessageBox::NoButton, IDCANCEL, 2},
        {MB_YESNO, QMessageBox::Yes, IDYES, 2},
        {MB_YESNO, QMessageBox::No, IDNO, 2},
        {MB_YESNOCANCEL, QMessageBox::NoButton, IDCANCEL, 3},
        {MB_RETRYCANCEL, QMessageBox::Retry, IDRETRY, 2},
        {MB_ABORTRETRYIGNORE, QMessageBox::Ignore, IDIGNORE, 3},
    };
    for (const Case& c : cases) {
        Seen seen;
        answerWith(c.press, &seen);
        EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.expected) << "type " << c.type;
        EXPECT_EQ(seen.buttons, c.buttons) << "type " << c.type;
        EXPECT_TRUE(seen.onOwnThread);
    }
}

TEST_F(ConsoleHost, AnsiTextsAreWindows1252AndIconsFollowTheFlags)
{
    Seen seen;
    answerWith(QMessageBox::Ok, &seen);
    // 0xEB is ë in Windows-1252. The escape ends before the r, which is not a hex digit.
    EXPECT_EQ(MessageBoxExA(nullptr, "het verifi\xEBren van het paswoord", "PIN verification error",
                            MB_OK | MB_ICONWARNING, 0),
              IDOK);
    EXPECT_EQ(seen.text, QString::fromUtf8("het verifiëren van het paswoord"));
    EXPECT_EQ(seen.caption, QStringLiteral("PIN verification error"));
    EXPECT_EQ(seen.icon, QMessageBox::Warning);

    EXPECT_EQ(MessageBoxW(nullptr, u"Votre mot de passe a été modifié.", u"  ", MB_OK | MB_ICONINFORMATION), IDOK);
    EXPECT_EQ(seen.text, QString::fromUtf8("Votre mot de passe a été modifié."));
    EXPECT_EQ(seen.icon, QMessageBox::Information);

    EXPECT_EQ(MessageBoxA(nullptr, "x", "y", MB_ICONERROR), IDOK);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

TEST_F(ConsoleHost, ABoxWithATimeOutClosesItselfWhenNobodyAnswers)
{
    // Nobody at the screen: the box is left open and answers MB_TIMEDOUT by itself; an answer
    // given in time is the button's.
    int shown = 0;
    // Counts but does not click, so the 200 ms timer has to end the box.
    ui::setShownHook([&shown](QWidget*) { ++shown; });
    EXPECT_EQ(MessageBoxTimeoutA(nullptr, "nobody", "caption", MB_OK | MB_ICONWARNING, 0, 200), MB_TIMEDOUT);
    EXPECT_EQ(shown, 1);
    answerWith(QMessageBox::Cancel, nullptr);
    // The hook clicks long before 60 seconds have passed, so the button's ID must come back and
    // not MB_TIMEDOUT.
    EXPECT_EQ(MessageBoxTimeoutA(nullptr, "answered", "caption", MB_OKCANCEL, 0, 60000), IDCANCEL);
}

TEST_F(ConsoleHost, DialogsOfSeveralThreadsRunOneAtATime)
{
    std::atomic<int> open{0};
    std::atomic<int> most{0};
    std::atomic<int> shown{0};
    ui::setShownHook([&](QWidget* w) {
        int now = 0;
        // Counts the visible boxes including the one just shown, so a maximum of exactly 1 means
        // that no hook call saw two open together.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(top) != nullptr && top->isVisible()) {
                ++now;
            }
        }
        open = now;
        most = std::max(most.load(), now);
        ++shown;
        qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
    });
    std::vector<std::thread> threads;
    std::atomic<int> results{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            if (MessageBoxA(nullptr, "one at a time", "host", MB_OK) == IDOK) {
                ++results;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(results.load(), 6);
    EXPECT_EQ(shown.load(), 6);
    EXPECT_EQ(most.load(), 1);
}

TEST_F(ConsoleHost, ADialogMayOpenANestedBox)
{
    std::vector<QString> order;
    ui::setShownHook([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        order.push_back(box->text());
        if (box->text() == "outer") {
            // The outer box's code opens a second one; it nests on the user-interface thread.
            EXPECT_EQ(MessageBoxA(ui::hwndOf(box), "inner", "inner", MB_YESNO), IDYES);
            box->button(QMessageBox::Ok)->click();
        } else {
            EXPECT_EQ(box->parentWidget() != nullptr, true);
            box->button(QMessageBox::Yes)->click();
        }
    });
    EXPECT_EQ(MessageBoxA(nullptr, "outer", "outer", MB_OK), IDOK);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[1], QStringLiteral("inner"));
}

TEST_F(ConsoleHost, WindowHandlesNameLiveWindowsOnly)
{
    EXPECT_EQ(ui::widgetOf(nullptr), nullptr);
    HWND seenHandle = nullptr;
    bool found = false;
    ui::setShownHook([&](QWidget* w) {
        seenHandle = ui::hwndOf(w);
        // Checked while the box is open, since its handle no longer resolves to a widget once the
        // call has returned.
        found = ui::widgetOf(seenHandle) == w && GetActiveWindow() == seenHandle;
        qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
    });
    MessageBoxA(nullptr, "a", "b", MB_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(ui::widgetOf(seenHandle), nullptr); // the box is gone
    EXPECT_EQ(MessageBeep(MB_ICONWARNING), TRUE);
}

/// A dialog with the widgets the suite's dialogs use (progress bar, buttons, a running timer),
/// run through the host from a plain thread as a C caller runs one, then the process ends.
[[noreturn]] void dialogFromAPlainThreadThenExit(bool endWhenShown)
{
    // Installed before this function uses the host, so that a warning from the dialog's whole
    // life, exit included, ends the child with status 3.
    win::testing::exitOnForeignThreadWarning();
    ui::setShownHook([endWhenShown](QWidget* w) {
        if (endWhenShown) {
            w->findChild<QPushButton*>()->click();
        }
    });
    std::thread caller([endWhenShown] {
        ui::runDialog([endWhenShown] {
            QDialog dialog;
            // Adding the bar and the button to this layout makes them children of the dialog,
            // which deletes them when it goes out of scope.
            auto* layout = new QVBoxLayout(&dialog);
            auto* bar = new QProgressBar;
            bar->setRange(0, 10);
            bar->setValue(7);
            layout->addWidget(bar);
            auto* cancel = new QPushButton(QStringLiteral("Cancel"));
            QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
            layout->addWidget(cancel);
            auto* timer = new QTimer(&dialog);
            // Normally still running when the dialog closes, so it is stopped by the dialog's
            // destruction, on the thread that created it.
            timer->start(1000);
            if (!endWhenShown) {
                // 50 ms of event loop lets the dialog be drawn before it closes, unlike the click
                // made from the hook.
                QTimer::singleShot(50, &dialog, &QDialog::reject);
            }
            return dialog.exec();
        });
    });
    caller.join();
    ui::setShownHook(nullptr);
    // std::exit runs static destructors and exit handlers, where a late warning would appear;
    // _exit would skip them.
    std::exit(0);
}

TEST(ConsoleHostEnd, QtStateOfTheHostsThreadEndsOnThatThread)
{
    // The warnings come from the process's exit handlers: each case runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool endWhenShown : {true, false}) {
        SCOPED_TRACE(endWhenShown ? "ended as soon as shown" : "ended once drawn");
        // Two checks: a foreign-thread warning changes the status from 0 to 3, and its text also
        // reaches stderr, which the matcher searches.
        EXPECT_EXIT(dialogFromAPlainThreadThenExit(endWhenShown), ::testing::ExitedWithCode(0),
                    ::testing::Not(::testing::HasSubstr("another thread")));
    }
}

} // namespace
