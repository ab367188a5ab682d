// The proxy auto-configuration script engine behind the PAC library and WinHTTP: one Duktape
// heap per evaluation, in a process of its own (the program zorvak-pac-eval, found next to the
// library that holds this engine or next to the running program), so that threads evaluate at
// once and a script is stopped at its deadline whatever it does; the standard PAC helpers; and
// a limit on the memory an evaluation may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace win::pac {

struct Result {
    bool ok = false;
    std::string answer; // FindProxyForURL's text when ok
    std::string error;  // what went wrong otherwise
    bool timedOut = false;
    bool outOfMemory = false; // the script went over the memory limit
    /// The evaluation could not run, or its process failed without an answer of the engine's
    /// own (the evaluator is missing or cannot start, crashed, was ended by someone else, gave no
    /// or too long a report): `error` then tells why, in the engine's own words, never the
    /// script's, so callers may trace it.
    bool evaluatorFailed = false;
};

/// The most an evaluation's process may report (its answer and error text with their lengths);
/// a longer report fails the evaluation. The evaluator cuts an error text to kMaxErrorText and
/// refuses an answer that would not fit.
inline constexpr std::size_t kMaxReport = 64 * 1024;
inline constexpr std::size_t kMaxErrorText = 4 * 1024;

/// What the heap of one evaluation may hold at once. Proxy scripts come from the network
/// (WPAD, script addresses): one that builds ever larger values is stopped here.
inline constexpr std::size_t kMemoryLimit = 64 * 1024 * 1024;

/// Runs `script` and then FindProxyForURL(url, host) in a child process, in a process group of
/// its own. At the deadline the group is ended, also inside a long-running built-in, and the
/// result is a time-out; a heap that would grow beyond `memoryLimit` fails the script (out of
/// memory). The group is ended also once the child has ended, so nothing it started outlives
/// the evaluation. The caller's thread waits. The evaluator is zorvak-pac-eval (see
/// helperProgram); a test build may name another through the test switch ZORVAK_PAC_EVALUATOR.
Result evaluate(const std::string& script, const std::string& url, const std::string& host,
                std::chrono::steady_clock::time_point deadline, std::size_t memoryLimit = kMemoryLimit);

/// The same evaluation on the caller's thread, without the child process: Duktape's own time
/// check stops the script's code at the deadline, but not a built-in that runs long. For the
/// evaluator program and for fuzzing the engine; callers with a script from the network use
/// evaluate().
Result evaluateInThisProcess(const std::string& script, const std::string& url, const std::string& host,
                             std::chrono::steady_clock::time_point deadline,
                             std::size_t memoryLimit = kMemoryLimit);

/// The body of the program zorvak-pac-eval, the process that evaluate() runs a script in.
int evaluatorMain(int argc, char** argv);

/// The time an evaluation may take: `productMs`, or in a test build the test switch
/// ZORVAK_PAC_TIME_LIMIT_MS, so that tests of a script that never ends need not wait as long.
std::chrono::milliseconds timeLimit(unsigned long productMs);

/// For the libraries' ZorvakGetProxyScriptProblem: the length of `text`; at most size - 1 of its
/// characters and a terminating zero are copied into buffer when buffer is given and size is not 0.
unsigned long copyProblem(const std::string& text, char* buffer, unsigned long size);

/// The host of a URL: the text after "://" up to the next "/", without user info and port.
std::string hostOfUrl(const std::string& url);

} // namespace win::pac
