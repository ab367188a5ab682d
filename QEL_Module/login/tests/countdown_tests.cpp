// The countdown dialog: its count, its bar, and who ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "countdown_dialog.h"
#include "foreign_thread_check.h"
#include "win/dialoghost.h"

using qel::login::CAuthenticationProgessBox;
using qel::login::Countdown;

namespace {

// Finds the label by its object name and dereferences the result unchecked, so a renamed child
// crashes the test rather than failing an expectation.
QString countText(QWidget* w) { return w->findChild<QLabel*>("2005")->text(); }
int barValue(QWidget* w) { return w->findChild<QProgressBar*>("2006")->value(); }

} // namespace

// Drives the dialog by hand from the shown hook: it records the start state, calls tick() itself
// instead of waiting for real seconds, then rejects the box so that exec() returns. The
// expectations run afterwards on the recorded values.
TEST(Countdown, CountsDownToZeroAndStaysOpen)
{
    struct Seen {
        QString title, count;
        int bar = -1, barMax = -1;
        std::vector<std::pair<QString, int>> ticks;
        bool visibleAtZero = false;
    } seen;
    win::ui::setShownHook([&](QWidget* w) {
        // The hook receives whichever widget is shown, so other types are passed over.
        auto* box = dynamic_cast<CAuthenticationProgessBox*>(w);
        if (!box)
            return;
        seen.title = box->windowTitle();
        seen.count = countText(box);
        seen.bar = barValue(box);
        seen.barMax = box->findChild<QProgressBar*>("2006")->maximum();
        std::filesystem::create_directories(SCREENSHOT_DIR);
        box->grab().save(QString(SCREENSHOT_DIR) + "/qel_login_countdown.png");
        // Four ticks on a count of 3 give 2, 1, 0 and 0 again: the last one proves that the count
        // stops at zero instead of going negative.
        for (int i = 0; i < 4; ++i) {
            box->tick();
            seen.ticks.emplace_back(countText(box), barValue(box));
        }
        seen.visibleAtZero = box->isVisible();
        box->reject();
    });
    win::ui::runDialog([] {
        CAuthenticationProgessBox box(3);
        return box.exec();
    });
    // The hook holds a reference to the local record, so it is removed before that goes out of
    // scope.
    win::ui::setShownHook(nullptr);
    EXPECT_EQ(seen.title, "Waiting for Authentication");
    EXPECT_EQ(seen.count, "3");
    EXPECT_EQ(seen.bar, 3);
    EXPECT_EQ(seen.barMax, 3);
    const std::vector<std::pair<QString, int>> expected{{"2", 2}, {"1", 1}, {"0", 0}, {"0", 0}};
    EXPECT_EQ(seen.ticks, expected);
    EXPECT_TRUE(seen.visibleAtZero);
    EXPECT_TRUE(std::filesystem::exists(std::string(SCREENSHOT_DIR) + "/qel_login_countdown.png"));
}

// The callback must run once when the user ends the dialog and not at all when finish() does,
// although both close the same box.
TEST(Countdown, UserEndingTheDialogCancelsOnceTheDriverEndingItDoesNot)
{
    struct Case {
        const char* name;
        std::function<void(QWidget*)> user; // nullptr: the user does nothing
        int cancels;
    } cases[] = {
        {"Cancel button", [](QWidget* w) { w->findChild<QAbstractButton*>("2")->click(); }, 1},
        {"close button", [](QWidget* w) { w->close(); }, 1},
        {"driver ends it", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because the hook and the cancel callback may run on a different thread from the
        // one polling here.
        std::atomic<int> cancels{0};
        std::atomic<bool> shown{false};
        win::ui::setShownHook([&](QWidget* w) {
            if (!dynamic_cast<CAuthenticationProgessBox*>(w))
                return;
            shown = true;
            if (c.user)
                c.user(w);
        });
        {
            Countdown countdown(300, [&] { ++cancels; });
            // Polls for up to 500 times 10 ms, about five seconds, and stops early once the box is
            // up.
            for (int i = 0; i < 500 && !shown; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(shown);
            // Waits for the user's cancel to arrive before finish() is called; otherwise the two
            // endings would race and the count would depend on timing.
            if (c.user)
                for (int i = 0; i < 500 && !cancels; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            countdown.finish();
            EXPECT_EQ(countdown.cancelled(), c.cancels == 1);
        }
        // Checked after the Countdown has been destroyed, so a second callback fired by finish()
        // or the destructor is counted too.
        EXPECT_EQ(cancels.load(), c.cancels);
        win::ui::setShownHook(nullptr);
    }
}

// Calls finish() straight after construction, when the box may not be up yet. The test passes by
// returning at all, with no cancel reported; five rounds repeat the race.
TEST(Countdown, EndedBeforeItShowsDoesNotHang)
{
    int cancels = 0;
    for (int i = 0; i < 5; ++i) {
        Countdown countdown(10, [&] { ++cancels; });
        countdown.finish();
    }
    EXPECT_EQ(cancels, 0);
}

namespace {

/// A login's countdown as the module runs it for a C caller: from a plain thread, shown and drawn,
/// ended by the login; then the program ends.
[[noreturn]] void countdownFromAPlainThreadThenExit()
{
    win::testing::exitOnForeignThreadWarning();
    std::atomic<bool> shown{false};
    win::ui::setShownHook([&](QWidget* w) {
        if (dynamic_cast<CAuthenticationProgessBox*>(w))
            shown = true;
    });
    std::thread caller([&] {
        Countdown countdown(300, [] {});
        for (int i = 0; i < 500 && !shown; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // drawn, its timer running
        countdown.finish();
    });
    // The calling thread is gone before the program exits, which is the situation under test:
    // whatever it left behind is cleaned up by another thread.
    caller.join();
    win::ui::setShownHook(nullptr);
    // The exit code carries the result to the parent test: 1 means the box never appeared, so a
    // run that showed nothing cannot pass.
    std::exit(shown ? 0 : 1);
}

} // namespace

TEST(Countdown, ACallersSessionLeavesNoTimerToAnotherThread)
{
    // Qt's warnings would come from the program's exit handlers: run in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needs both an exit code of 0 and standard error free of the "another thread" text.
    EXPECT_EXIT(countdownFromAPlainThreadThenExit(), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("another thread")));
}
