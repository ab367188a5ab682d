// The single-instance lock across processes of one user: a second wizard sees the first, and
// the lock goes away with the process that held it, also when that process is killed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <iostream>
#include <thread>

#include "global_mutex.h"
#include "win/testing/private_machine.h"

using zorvak::GlobalMutex;

namespace {

// Started as a helper process: takes the lock, says so and waits to be ended.
TEST(KindlerInstanceHelper, DISABLED_HoldsTheLock)
{
    GlobalMutex lock(zorvak::kKindlerInstanceKey);
    ASSERT_FALSE(lock.isAnotherInstanceRunning());
    std::cout << "locked" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Started as a helper process: reports whether another wizard holds the lock.
TEST(KindlerInstanceHelper, DISABLED_AsksForTheLock)
{
    GlobalMutex lock(zorvak::kKindlerInstanceKey);
    std::cout << (lock.isAnotherInstanceRunning() ? "running" : "free") << std::endl;
}

class KindlerInstance : public win::testing::MachineTest {
protected:
    static QString helper(const char* name)
    {
        QProcess p;
        p.start(QString::fromStdString(win::testing::selfExecutable().string()),
                {"--gtest_also_run_disabled_tests", QString("--gtest_filter=KindlerInstanceHelper.") + name});
        p.waitForFinished(30000);
        QString out = QString::fromUtf8(p.readAllStandardOutput());
        return out.contains("running") ? "running" : out.contains("free") ? "free" : out;
    }
};

TEST_F(KindlerInstance, ASecondWizardSeesTheFirstUntilItEnds)
{
    {
        GlobalMutex first(zorvak::kKindlerInstanceKey);
        ASSERT_FALSE(first.isAnotherInstanceRunning());
        EXPECT_FALSE(first.isAnotherInstanceRunning()); // the holder asking again
        EXPECT_EQ(helper("DISABLED_AsksForTheLock"), "running");
        GlobalMutex second(zorvak::kKindlerInstanceKey);
        EXPECT_TRUE(second.isAnotherInstanceRunning());
    }
    EXPECT_EQ(helper("DISABLED_AsksForTheLock"), "free");
}

TEST_F(KindlerInstance, TheLockGoesWithAKilledProcess)
{
    QProcess holder;
    holder.start(QString::fromStdString(win::testing::selfExecutable().string()),
                 {"--gtest_also_run_disabled_tests", "--gtest_filter=KindlerInstanceHelper.DISABLED_HoldsTheLock"});
    QByteArray out;
    while (!out.contains("locked") && holder.waitForReadyRead(30000)) {
        out += holder.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("locked")) << out.toStdString();
    {
        GlobalMutex mine(zorvak::kKindlerInstanceKey);
        EXPECT_TRUE(mine.isAnotherInstanceRunning());
    }
    holder.kill(); // SIGKILL: no clean-up of its own
    ASSERT_TRUE(holder.waitForFinished(30000));
    GlobalMutex mine(zorvak::kKindlerInstanceKey);
    EXPECT_FALSE(mine.isAnotherInstanceRunning());
}

} // namespace
