// The proxy-script engine against hostile scripts: scripts that never end, also inside a
// built-in that works for long, and scripts that build ever larger values. Each is stopped, the
// memory of this process and of the evaluation's process stays bounded, and the next
// evaluation works.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "win/pac_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using win::pac::Result;

const std::string kQuick = "function FindProxyForURL(u, h) { return 'PROXY ' + h + ':1'; }";

Result evaluate(const std::string& script, std::chrono::milliseconds limit)
{
    return win::pac::evaluate(script, "https://server/x", "server", Clock::now() + limit);
}

/// The largest resident size of this process and of its ended children, in KiB.
long peakKiB(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

/// The processes this test program started that still exist (ended ones not yet reaped too).
std::string childrenLeft()
{
    std::string all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

void expectNextEvaluationWorks()
{
    const Result next = evaluate(kQuick, std::chrono::seconds(10));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.answer, "PROXY server:1");
}

TEST(PacEngineTest, ScriptsThatNeverEndStopAtTheDeadline)
{
    struct Case {
        const char* name;
        const char* script;
    } cases[] = {
        {"Loop", "function FindProxyForURL(u, h) { for (;;) {} }"},
        {"LoopAtLoad", "for (;;) {} function FindProxyForURL(u, h) { return 'DIRECT'; }"},
        // Long joins: the engine's own time check does not run inside a built-in.
        {"JoinInALoop", "function FindProxyForURL(u, h) { var a = new Array(1 << 20); for (;;) a.join('x'); }"},
        // Memory that the script keeps at the limit by catching each refusal.
        {"AllocatingAtTheLimit",
         "function FindProxyForURL(u, h) { var s = 'x'; for (;;) { try { s += s; } catch (e) { s = s.substring(1); } } }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = evaluate(c.script, std::chrono::seconds(1));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.timedOut) << r.error;
        EXPECT_EQ(r.error, "script time limit reached");
        EXPECT_EQ(childrenLeft(), "") << "the evaluation's process was ended and reaped";
        expectNextEvaluationWorks();
    }
}

TEST(PacEngineTest, ScriptsThatGrowWithoutEndStopAtTheMemoryLimit)
{
    const char* scripts[] = {
        "function FindProxyForURL(u, h) { var s = 'x'; for (;;) s += s; }",
        "function FindProxyForURL(u, h) { var s = new Array(65536).join('y'), a = []; for (;;) a.push(s + a.length); }",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        // Without a limit the first one holds gigabytes within a few seconds.
        const Result r = evaluate(script, std::chrono::seconds(5));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.outOfMemory) << r.error;
        EXPECT_EQ(r.error, "script memory limit reached");
        expectNextEvaluationWorks();
    }
    // The evaluations' processes and this one stayed far below what the scripts asked for
    // (generous bounds: under the sanitizers a process keeps freed memory for a while).
    EXPECT_LT(peakKiB(RUSAGE_CHILDREN), 1024L * 1024L);
    EXPECT_LT(peakKiB(RUSAGE_SELF), 1024L * 1024L);
}

TEST(PacEngineTest, SmallerMemoryLimitRefusesWhatTheDefaultAllows)
{
    const char* script = "function FindProxyForURL(u, h) { var s = 'x'; for (var i = 0; i < 22; i++) s += s;"
                         " return 'PROXY p:' + s.length; }";
    const Result roomy = evaluate(script, std::chrono::seconds(10));
    EXPECT_TRUE(roomy.ok) << roomy.error;
    EXPECT_EQ(roomy.answer, "PROXY p:4194304");
    const Result tight = win::pac::evaluate(script, "https://server/x", "server", Clock::now() + std::chrono::seconds(10),
                                            1024 * 1024);
    EXPECT_FALSE(tight.ok);
    EXPECT_TRUE(tight.outOfMemory) << tight.error;
}

TEST(PacEngineTest, OtherThreadsEvaluateMeanwhile)
{
    auto stuck = std::async(std::launch::async, [] {
        return evaluate("function FindProxyForURL(u, h) { var a = new Array(1 << 20); for (;;) a.join('x'); }",
                        std::chrono::seconds(3));
    });
    for (int i = 0; i < 3; ++i)
        expectNextEvaluationWorks();
    const Result r = stuck.get();
    EXPECT_TRUE(r.timedOut) << r.error;
}

TEST(PacEngineTest, ScriptErrorsAndAnswers)
{
    struct Case {
        const char* script;
        bool ok;
        const char* answer;
        const char* error; // beginning
    } cases[] = {
        {"function FindProxyForURL(u, h) { return 'DIRECT'; }", true, "DIRECT", ""},
        {"function FindProxyForURL(u, h) { return isPlainHostName(h) ? 'DIRECT' : 'PROXY p:1'; }", true, "DIRECT", ""},
        {"function FindProxyForURL(u, h) { throw new Error('no'); }", false, "", "Error: no"},
        {"function FindProxyForURL(u, h) { return 7; }", false, "", "FindProxyForURL returned no text"},
        {"var x = 1;", false, "", "the script defines no FindProxyForURL"},
        {"function (", false, "", "SyntaxError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Result r = win::pac::evaluate(c.script, "https://server/x", "server",
                                            Clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_EQ(r.error.substr(0, std::string(c.error).size()), c.error);
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.outOfMemory);
    }
}

} // namespace
