// The tab monitor end to end: signing runs of "signChallengeWithBeidCard" wait in the scripted
// eID module (a PIN pad that nobody answers) until a later run's "tabClosed" or the end of their
// browser cancels them. Where several runs must share one browser, they run under this test
// program, which the process snapshot is told to name "chrome.exe" (ZORVAK_IMAGE_NAMES).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eid_fixture.h"
#include "host_runner.h"
#include "utilities.h"
#include "win/kernel.h"
#include "win/testing/private_machine.h"

using namespace vumo_test;

namespace {

class TabMonitorTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        setSuiteString("system", "DEV");
        // Every signing run waits in the module's first call.
        eid_test::useScript(machineRootPath() / "script", {"hold C_Initialize"});
        eid_test::useModule(eid_test::scriptedModule());
        chrome = installFakeBrowser(machineRootPath() / "browser", "chrome");
    }
    void TearDown() override { unsetenv("ZORVAK_IMAGE_NAMES"); }

    /// This test program is the browser of the runs it starts itself.
    static void testProgramIsTheBrowser()
    {
        setenv("ZORVAK_IMAGE_NAMES", (win::testing::selfExecutable().filename().string() + "=chrome.exe").c_str(), 1);
    }

    static std::string signRequest(const std::string& tab)
    {
        const std::string challenge = "eIdSig_e-signing and the rest of a challenge";
        return frame(nlohmann::json{{"method", "signChallengeWithBeidCard"},
                                    {"parameters",
                                     {{"challenge", utilities::base64Encode(
                                                        reinterpret_cast<const unsigned char*>(challenge.data()),
                                                        challenge.size())}}},
                                    {"vumoTabId", tab}}
                         .dump());
    }

    // Waits until a run has created its tab event (the test's safety net is the ctest time-out).
    static void waitForTabEvent(const std::string& name)
    {
        for (;;) {
            win::HANDLE event = win::OpenEventA(win::SYNCHRONIZE, win::FALSE, name.c_str());
            if (event) {
                win::CloseHandle(event);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path chrome;
};

TEST_F(TabMonitorTest, TabClosedOfALaterRunCancelsTheWaitingRuns)
{
    testProgramIsTheBrowser();
    HostProcess first({hostProgram().string()});
    HostProcess second({hostProgram().string()});
    HostProcess otherTab({hostProgram().string()});
    first.write(signRequest("5"));
    second.write(signRequest("5"));
    otherTab.write(signRequest("55"));
    waitForTabEvent("monitoring_" + std::to_string(getpid()) + "_5");
    waitForTabEvent("monitoring_" + std::to_string(getpid()) + "_55");

    HostProcess closing({hostProgram().string()});
    closing.write(frame(R"({"method":"tabClosed","vumoTabId":"5"})"));
    EXPECT_EQ(closing.readAll(),
              frame(R"({"error_code":0,"message":"tabClosed event tabId:[5]. Closing previous vumo for the same tab."})"));
    EXPECT_EQ(closing.wait(), 0);

    const std::string cancelled = frame(R"({"error_code":-18,"message":"Browser tab closed. Operation regarded as cancelled."})");
    EXPECT_EQ(first.readAll(), cancelled);
    EXPECT_EQ(first.wait(), -18);
    EXPECT_EQ(second.readAll(), cancelled);
    EXPECT_EQ(second.wait(), -18);

    // The run of tab 55 still waits.
    otherTab.kill();
    EXPECT_EQ(otherTab.readAll(), "");
}

TEST_F(TabMonitorTest, EmptyTabIdSharesTheBrowsersEvent)
{
    testProgramIsTheBrowser();
    HostProcess waiting({hostProgram().string()});
    waiting.write(signRequest(""));
    waitForTabEvent("monitoring_" + std::to_string(getpid()));

    HostProcess closing({hostProgram().string()});
    closing.write(frame(R"({"method":"tabClosed","vumoTabId":""})"));
    EXPECT_EQ(closing.readAll(),
              frame(R"({"error_code":0,"message":"tabClosed event tabId:[]. Closing previous vumo for the same tab."})"));
    EXPECT_EQ(closing.wait(), 0);
    EXPECT_EQ(waiting.readAll(),
              frame(R"({"error_code":-18,"message":"Browser tab closed. Operation regarded as cancelled."})"));
    EXPECT_EQ(waiting.wait(), -18);
}

TEST_F(TabMonitorTest, EndOfTheBrowserCancelsTheWaitingRun)
{
    HostProcess browser({chrome.string(), hostProgram().string()});
    browser.write(signRequest("9"));
    waitForTabEvent("monitoring_" + std::to_string(browser.pid()) + "_9");

    browser.kill();
    EXPECT_EQ(browser.wait(), 1000 + SIGKILL);
    // The host, now without its browser, answers on the output it shares with it and ends.
    EXPECT_EQ(browser.readAll(), frame(R"({"error_code":-18,"message":"Browser closed. Operation regarded as cancelled."})"));
}

} // namespace
