// The proxy-script engine against hostile scripts: scripts that never end, also inside a
// built-in that works for long, and scripts that build ever larger values. Each is stopped, the
// memory of this process and of the evaluation's process stays bounded, and the next
// evaluation works.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Processes that an evaluation leaves behind are reparented to this one (not to the machine's
// first process), where childrenLeft() finds them.
const bool kSubreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

/// The processes this test program started that still exist (ended ones not yet reaped too),
/// with the processes they started in turn: "pid (name) state" each, from every /proc/<pid>/stat
/// whose parent is this process or one of them.
std::string childrenLeft()
{
    std::map<long, std::vector<std::pair<long, std::string>>> byParent; // parent -> (pid, description)
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields
        // after it are read from its last ")".
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (!(rest >> state >> parent))
            continue;
        byParent[parent].emplace_back(std::stol(name), stat.substr(0, close + 1) + " " + state);
    }
    std::string all;
    std::vector<long> parents{static_cast<long>(::getpid())};
    for (std::size_t i = 0; i < parents.size() && parents.size() < 100000; ++i)
        for (const auto& [pid, description] : byParent[parents[i]]) {
            all += description + "\n";
            parents.push_back(pid);
        }
    return all;
}

/// What is left of the processes this test started once what has ended is reaped, waiting at
/// most 20 s for the ending ones (ended with SIGKILL, they are gone within moments).
std::string processesLeft()
{
    std::string left;
    for (int turn = 0; turn < 1000; ++turn) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = childrenLeft();
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return left;
}

/// Names the evaluator program for the engine while it lives (a test build's switch).
struct EvaluatorSwitch {
    explicit EvaluatorSwitch(const std::string& program) { ::setenv("ZORVAK_PAC_EVALUATOR", program.c_str(), 1); }
    ~EvaluatorSwitch() { ::unsetenv("ZORVAK_PAC_EVALUATOR"); }
};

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
        // Texts that would not fit the report: the error is cut, the answer refused.
        {"function FindProxyForURL(u, h) { throw new Error(new Array(100000).join('x')); }", false, "", "Error: xxx"},
        {"function FindProxyForURL(u, h) { return new Array(70000).join('p'); }", false, "",
         "FindProxyForURL's answer is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Result r = win::pac::evaluate(c.script, "https://server/x", "server",
                                            Clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_TRUE(r.answer == c.answer) << r.answer.size() << " bytes: " << r.answer.substr(0, 80);
        EXPECT_EQ(r.error.substr(0, std::string(c.error).size()), c.error);
        EXPECT_LE(r.error.size(), win::pac::kMaxErrorText);
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.outOfMemory);
        EXPECT_FALSE(r.evaluatorFailed);
    }
}

// Evaluators that misbehave: the report is read up to its cap, a crash or an end without a
// report is told as such (not as the memory limit), and the evaluator's whole process group is
// ended, at the deadline or once the evaluator has ended, so that a process it left holding the
// socket neither holds the caller to the deadline nor outlives the evaluation.
TEST(PacEngineTest, EvaluatorsThatMisbehaveFailAndLeaveNothing)
{
    ASSERT_TRUE(kSubreaper);
    const auto bad = std::filesystem::temp_directory_path() / ("pac_bad_evaluator_" + std::to_string(::getpid()));
    std::ofstream(bad) << "#!/no/such/interpreter\n";
    ::chmod(bad.c_str(), 0700);
    struct Case {
        const char* name;
        std::string evaluator;
        const char* script; // what the fake evaluator is to do
        std::chrono::milliseconds limit;
        bool ok, timedOut, evaluatorFailed;
        std::string text; // answer when ok, else error
    } const cases[] = {
        {"writes without end", FAKE_PAC_EVALUATOR, "flood", std::chrono::seconds(3), false, false, true,
         "the evaluator's report is longer than 65536 bytes"},
        {"crashes", FAKE_PAC_EVALUATOR, "segv", std::chrono::seconds(3), false, false, true,
         "the evaluator ended by signal 11 (SIGSEGV) without an answer"},
        {"ends without a report", FAKE_PAC_EVALUATOR, "exit", std::chrono::seconds(3), false, false, true,
         "the evaluator ended with status 3 without an answer"},
        // Told at the evaluator's end, not at the deadline, though the grandchild holds the socket.
        {"leaves a grandchild and ends", FAKE_PAC_EVALUATOR, "grandchild-exit", std::chrono::seconds(5), false, false,
         true, "the evaluator ended with status 0 without an answer"},
        {"leaves a grandchild and hangs", FAKE_PAC_EVALUATOR, "grandchild-stall", std::chrono::seconds(1), false, true,
         false, "script time limit reached"},
        {"leaves a grandchild and reports", FAKE_PAC_EVALUATOR, "grandchild-report", std::chrono::seconds(5), true,
         false, false, "PROXY left:1"},
        {"missing", "/no/such/folder/zorvak-pac-eval", "", std::chrono::seconds(3), false, false, true,
         "the proxy-script evaluator zorvak-pac-eval is missing"},
        {"cannot start", bad.string(), "", std::chrono::seconds(3), false, false, true,
         "cannot start the evaluation: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r;
        {
            EvaluatorSwitch use(c.evaluator);
            r = evaluate(c.script, c.limit);
        }
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.ok ? r.answer : r.error, c.text);
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_EQ(r.evaluatorFailed, c.evaluatorFailed);
        EXPECT_FALSE(r.outOfMemory);
        EXPECT_EQ(processesLeft(), "") << "the evaluator and what it started are ended and reaped";
        expectNextEvaluationWorks();
    }
    // The caller took no more than the report's cap from the flood.
    EXPECT_LT(peakKiB(RUSAGE_SELF), 1024L * 1024L);
    std::filesystem::remove(bad);
}

} // namespace
