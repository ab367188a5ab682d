// Local proxy scripts: the answer parser, every standard helper, threads and the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

#include "proxy_fixture.h"
#include "win/machine.h"
#include "zorvak/pac_eval.h"

namespace {

using namespace proxytest;
using Clock = std::chrono::steady_clock;

// Checks how a proxy script's answer becomes a list of proxies, first with the parser on its own
// and then through whole evaluations. The fixture tests hand script text to evaluate, which stores
// it in the private machine's C:\net folder, runs the PAC library on that file and copies the C
// results into an Outcome, so the tests compare plain C++ values. The time limit and the
// evaluator's path can be overridden through environment variables, which the whole process
// shares, so a test that sets one has to unset it before an evaluation that expects the default.
struct Outcome {
    int result = -1;
    std::vector<std::string> entries;
    std::string error;
};

/// Writes the script into the private machine and evaluates it through the PAC library.
Outcome evaluate(const std::string& script, const std::string& url = "https://server:8443/x",
                 const std::string& name = "test.pac")
{
    std::filesystem::path folder = win::hostPath("C:\\net");
    std::filesystem::create_directories(folder);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the library opens it. An existing file of the same name is overwritten, so
    // evaluations that overlap in time need different names.
    std::ofstream(folder / name) << script;
    Outcome o;
    char* list = nullptr;
    char* error = nullptr;
    // Both pointers start as null, so the calls to free below do nothing for an output that the
    // library leaves unset.
    o.result = ZOR_GetPACFileProxyInfo(("C:/net/" + name).c_str(), url.c_str(), &list, &error);
    o.entries = entriesOf(list);
    // A null message becomes an empty string, so a test that expects "" accepts either. The text
    // is copied here because the buffer is freed before the return.
    o.error = error ? error : "";
    std::free(list);
    std::free(error);
    return o;
}

TEST(PacAnswer, EntriesOfAnAnswer)
{
    // DIRECT in first place ends the list with no entries, even if a proxy follows, while DIRECT
    // after a proxy adds an empty entry. SOCKS, SOCKS5 and HTTPS items are dropped without leaving
    // a gap, so the sixth row keeps a:1 and b:2. Blanks and tabs around host and port are removed.
    // A trailing semicolon and an empty answer both count as an empty item and yield an empty
    // entry.
    struct Case {
        const char* answer;
        std::vector<std::string> entries;
    } cases[] = {
        {"PROXY proxy1:8080; PROXY proxy2:3128", {"proxy1:8080", "proxy2:3128"}},
        {"DIRECT", {}},
        {"DIRECT; PROXY p:80", {}},
        {"PROXY p:80; DIRECT", {"p:80", ""}},
        {"SOCKS s:1080", {}},
        {"PROXY a:1; SOCKS5 s:1080; HTTPS h:443; PROXY b:2", {"a:1", "b:2"}},
        {" PROXY\tspaced : 81 ;", {"spaced:81", ""}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        // The leftover entry shows that the parser replaces the vector's content; if it appended,
        // "stale" would remain in front of the expected entries, and the DIRECT rows would not
        // come out empty.
        std::vector<std::string> entries{"stale"};
        ParsePacProxyList(c.answer, "", entries);
        EXPECT_EQ(entries, c.entries) << c.answer;
    }
    std::vector<std::string> prefixed;
    ParsePacProxyList("PROXY a:1", "http://", prefixed);
    EXPECT_EQ(prefixed, std::vector<std::string>{"http://a:1"});
}

class PacEvaluationTest : public ProxyMachineTest {};

// Evaluates the whole table in one script: the answer carries one proxy entry per expression, and
// the entry's text tells whether that expression was true.
TEST_F(PacEvaluationTest, StandardHelpers)
{
    // Expected days and hours are taken from UTC because the rows built from them pass 'GMT' to
    // the helpers.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    std::string today = kDays[utc.tm_wday];
    // The remainder wraps the week: on Saturday, index 6, the next index is 7 % 7 = 0, which is
    // SUN.
    std::string tomorrow = kDays[(utc.tm_wday + 1) % 7];
    struct Case {
        std::string expression;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"isPlainHostName('www')", true},
        {"isPlainHostName('www.a.com')", false},
        {"dnsDomainIs('www.a.com', '.a.com')", true},
        {"dnsDomainIs('www.b.com', '.a.com')", false},
        {"localHostOrDomainIs('www', 'www.a.com')", true},
        {"localHostOrDomainIs('www.a.com', 'www.a.com')", true},
        {"localHostOrDomainIs('www.b.com', 'www.a.com')", false},
        {"isResolvable('localhost')", true},
        {"isResolvable('no-such-host.invalid')", false},
        {"isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", true},
        {"isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')", false},
        {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", true},
        {"isInNet('no-such-host.invalid', '0.0.0.0', '0.0.0.0')", false},
        {"dnsResolve('localhost') === '127.0.0.1'", true},
        {"dnsResolve('no-such-host.invalid') === null", true},
        {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", true},
        {"dnsDomainLevels('www.a.com') === 2 && dnsDomainLevels('www') === 0", true},
        {"shExpMatch('http://x.a.com/p', '*.a.com/*')", true},
        {"shExpMatch('abc', 'a?c')", true},
        {"shExpMatch('xzy', 'x.y')", false},
        {"shExpMatch('a.com', '*.b.com')", false},
        {"weekdayRange('" + today + "', 'GMT')", true},
        {"weekdayRange('" + tomorrow + "', 'GMT')", false},
        {"weekdayRange('" + tomorrow + "', '" + today + "', 'GMT')", true},
        {"weekdayRange('SUN', 'SAT')", true},
        {"weekdayRange('XXX')", false},
        {"dateRange(1, 31)", true},
        {"dateRange('JAN', 'DEC')", true},
        {"dateRange(1995, 2999)", true},
        {"dateRange(1995)", false},
        {"dateRange(" + std::to_string(utc.tm_mday) + ", 'GMT')", true},
        {"timeRange(0, 24)", true},
        {"timeRange(0, 0, 0, 23, 59, 59)", true},
        {"timeRange(" + std::to_string(utc.tm_hour) + ", 'GMT')", true},
        {"timeRange(" + std::to_string((utc.tm_hour + 2) % 24) + ", 'GMT')", false},
    };
    // Wrapping the expressions in functions delays them until FindProxyForURL runs, so they are
    // evaluated during the look-up and not while the script loads.
    std::string script = "var cases = [\n";
    for (const Case& c : cases) {
        script += "  function() { return " + c.expression + "; },\n";
    }
    // The index stands where a port would, so a true first case gives "PROXY yes:0" and the parser
    // hands back "yes:0". A wrong result can then be traced to its row.
    script += "];\nfunction FindProxyForURL(url, host) {\n"
              "  var out = [];\n"
              "  for (var i = 0; i < cases.length; i++) out.push('PROXY ' + (cases[i]() ? 'yes' : 'no') + ':' + i);\n"
              "  return out.join('; ');\n}\n";
    Outcome o = evaluate(script);
    // An expression that throws makes the whole look-up fail, so the test stops here with the
    // library's message. The size check that follows keeps the loop from indexing past the
    // entries.
    ASSERT_EQ(o.result, 1) << o.error;
    ASSERT_EQ(o.entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(o.entries[i], std::string(cases[i].expected ? "yes" : "no") + ":" + std::to_string(i))
            << cases[i].expression;
    }
}

TEST_F(PacEvaluationTest, HostAndFailures)
{
    struct Case {
        const char* name;
        std::string script;
        std::string url;
        int result;
        std::vector<std::string> entries;
        std::string error;
    };
    // The first row shows that the script receives the host without its port: server:8443 arrives
    // as server. A script that throws and one that lacks FindProxyForURL give the same error text,
    // while an unusable URL fails with no text at all.
    const Case cases[] = {
        {"host without port", "function FindProxyForURL(u, h) { return 'PROXY ' + h + ':1'; }",
         "https://server:8443/x", 1, {"server:1"}, ""},
        {"answer DIRECT", "function FindProxyForURL(u, h) { return 'DIRECT'; }", "https://server/x", 1, {}, ""},
        {"script throws", "function FindProxyForURL(u, h) { throw new Error('no'); }", "https://server/x", 0, {},
         "ZOR_GetPACFileProxyInfo failed, Details InternetGetProxyInfo  failed: lastError: 1003"},
        {"no FindProxyForURL", "var x = 1;", "https://server/x", 0, {},
         "ZOR_GetPACFileProxyInfo failed, Details InternetGetProxyInfo  failed: lastError: 1003"},
        {"URL without scheme", "function FindProxyForURL(u, h) { return 'PROXY a:1'; }", "server/x", 0, {}, ""},
        {"URL with an empty host", "function FindProxyForURL(u, h) { return 'PROXY a:1'; }", "https:///x", 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = evaluate(c.script, c.url);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.entries, c.entries);
        EXPECT_EQ(o.error, c.error);
    }
}

TEST_F(PacEvaluationTest, MissingLibraryIsTriedAgainNextTime)
{
    // Deleting the library from the private machine makes the first load fail. The second
    // evaluation runs in the same process after the file is back, so it passes only if the failed
    // load was not remembered.
    std::filesystem::remove(win::hostPath("C:\\Windows\\System32\\jsproxy.dll"));
    const std::string script = "function FindProxyForURL(u, h) { return 'PROXY a:1'; }";
    Outcome o = evaluate(script);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, "ZOR_GetPACFileProxyInfo failed, Details LoadLibrary failed to load jsproxy.dll with error:126");
    testbed::services::installSystemLibrary(ZORVAK_JSPROXY, "jsproxy.dll");
    o = evaluate(script);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.entries, std::vector<std::string>{"a:1"});
}

// The PAC library cannot run a script when its evaluator is missing or cannot start: the look-up
// fails with the error of a failed script, as before, and the reason is there for the caller's
// trace. A script's own failure gives no such reason.
TEST_F(PacEvaluationTest, AnEvaluationThatCannotRunSaysWhy)
{
    // The file exists, but its first line names an interpreter that does not, so starting it fails
    // with "No such file or directory". The process id in the name keeps test processes that run
    // at the same time apart.
    const auto bad = std::filesystem::temp_directory_path() / ("pac_bad_evaluator_" + std::to_string(::getpid()));
    std::ofstream(bad) << "#!/no/such/interpreter\n";
    // The execute permission is needed to get as far as the missing interpreter; without it the
    // start would fail for a different reason.
    std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        std::string evaluator; // empty: the real one
        const char* script;
        std::string problem;
    } const cases[] = {
        {"evaluator missing", "/no/such/folder/zorvak-pac-eval", "function FindProxyForURL(u, h) { return 'DIRECT'; }",
         "the proxy-script evaluator zorvak-pac-eval is missing"},
        {"evaluator cannot start", bad.string(), "function FindProxyForURL(u, h) { return 'DIRECT'; }",
         "cannot start the evaluation: No such file or directory"},
        {"script fails", "", "function FindProxyForURL(u, h) { throw new Error('no'); }", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.evaluator.empty()) {
            setenv("ZORVAK_PAC_EVALUATOR", c.evaluator.c_str(), 1);
        }
        Outcome o = evaluate(c.script);
        // The reason is read straight after the look-up it belongs to, because a later look-up
        // replaces it, as the end of this test shows.
        const std::string problem = PacLookupProblem();
        unsetenv("ZORVAK_PAC_EVALUATOR");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, "ZOR_GetPACFileProxyInfo failed, Details InternetGetProxyInfo  failed: lastError: 1003");
        EXPECT_EQ(problem, c.problem);
    }
    // The next look-up that works has nothing to tell.
    Outcome o = evaluate("function FindProxyForURL(u, h) { return 'PROXY a:1'; }");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(PacLookupProblem(), "");
    std::filesystem::remove(bad);
}

// Local scripts that would hold the worker or the machine: a built-in that works past the time
// limit (the PAC library ends the evaluation; a test build shortens the limit through
// ZORVAK_PAC_TIME_LIMIT_MS) and a value that doubles without end (stopped at the memory limit).
// The worker reports the failure, and the next evaluation works.
TEST_F(PacEvaluationTest, HostileScriptsAreStoppedAndTheNextOneWorks)
{
    // One second stands in for the normal limit, which the last test of this file waits out in
    // full.
    setenv("ZORVAK_PAC_TIME_LIMIT_MS", "1000", 1);
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"function FindProxyForURL(u, h) { var a = new Array(1 << 20); for (;;) a.join('x'); }",
         "ZOR_GetPACFileProxyInfo failed, Details InternetGetProxyInfo  failed: lastError: 1460"},
        {"function FindProxyForURL(u, h) { var s = 'x'; for (;;) s += s; }",
         "ZOR_GetPACFileProxyInfo failed, Details InternetGetProxyInfo  failed: lastError: 8"},
    };
    // An ordinary script runs after both hostile ones, so a worker left unusable would show up at
    // once. The error numbers tell the endings apart: 1460 for the time limit and 8 for the memory
    // limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Outcome o = evaluate(c.script, "https://server/x", "hostile.pac");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, c.error);
        o = evaluate("function FindProxyForURL(u, h) { return 'PROXY q:1'; }", "https://server/x", "q.pac");
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.entries, std::vector<std::string>{"q:1"});
    }
    // The next test measures the normal limit of 15 seconds and would end far too early if this
    // value stayed set.
    unsetenv("ZORVAK_PAC_TIME_LIMIT_MS");
}

TEST_F(PacEvaluationTest, ScriptThatNeverReturnsIsAbandonedWhileOthersEvaluate)
{
    auto start = Clock::now();
    // The async policy forces a separate thread; the default policy could put the call off until
    // get, and the two evaluations would then not overlap.
    auto looping = std::async(std::launch::async, [] {
        return evaluate("function FindProxyForURL(u, h) { for (;;) {} }", "https://server/x", "loop.pac");
    });
    // Gives the first evaluation a head start, so that it is likely to be in its endless loop when
    // the second one begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // a second evaluation on another thread is not held up by the first one
    auto quickStart = Clock::now();
    Outcome quick = evaluate("function FindProxyForURL(u, h) { return 'PROXY q:1'; }", "https://server/x", "q.pac");
    // Three seconds is far below the 15-second limit, so a look-up that had to wait for the
    // looping one would fail here.
    EXPECT_LT(Clock::now() - quickStart, std::chrono::seconds(3));
    EXPECT_EQ(quick.entries, std::vector<std::string>{"q:1"});

    Outcome o = looping.get();
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, "ZOR_GetPACFileProxyInfo failed, Details procesing time exceeding 15 sec");
    // The lower bound allows 100 ms of timer slack below 15 seconds, and the upper bound leaves
    // two seconds for the caller to get control back.
    EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
    EXPECT_LT(elapsed, std::chrono::seconds(17));
}

} // namespace
