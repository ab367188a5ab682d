/*
 * Runs an installed program as a child process and turns the way it ended into the reply's error
 * code. launchKindler builds the wizard's full path from the host's own folder, splits the page's
 * text into arguments and hands both to executeCommand, which blocks until the child has ended. A
 * missing folder or a non-zero result travels as a VumoException, whose code is translated into
 * error_code.
 */
#include "external_app_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "log.h"
#include "vumo_exception.h"

extern char** environ;

namespace utilities {

std::string getProgramFolder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        VUMO_LOG(trace) << "GetModuleFileName error 0x" << std::hex << error.value();
        return {};
    }
    return self.parent_path().string();
}

std::vector<std::string> splitArguments(const std::string& text)
{
    std::vector<std::string> arguments;
    std::string current;
    // inArgument is tracked apart from current being non-empty, so that a quoted empty argument
    // survives: a "" b gives three arguments, the second one empty.
    bool inArgument = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the plain quote, so an escaped quote neither opens nor closes a group.
        // Other backslashes are copied as they stand.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            // A quote does not end the argument: a"b c"d becomes the single argument ab cd.
            quoted = !quoted;
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank behind it to push it. An unclosed quote runs to the end of
    // the text, blanks included.
    if (inArgument) {
        arguments.push_back(current);
    }
    return arguments;
}

int executeCommand(const std::string& program, const std::vector<std::string>& arguments, const std::string* folder,
                   std::string& output)
{
    int pipeEnds[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the copies made by
    // dup2 below stay open there as its output and error.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        VUMO_LOG(error) << "CreatePipe [" << errno << "]";
        return -1;
    }
    std::string shown = "\"" + program + "\"";
    for (const auto& argument : arguments) {
        shown += " " + argument;
    }
    VUMO_LOG(trace) << "Executing command: " << shown.substr(0, 4095);
    if (folder) {
        VUMO_LOG(trace) << "Starting directory set to: " << folder->substr(0, 4095);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The host's own standard input and output carry the framed messages, so the child gets
    // neither: it reads from /dev/null and writes into the pipe.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    if (folder) {
        posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    }
    // The pointers borrow the strings of program and arguments, which outlive the spawn call. The
    // list must end in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or the read below would never report end of
    // file.
    close(pipeEnds[1]);
    if (spawned != 0) {
        VUMO_LOG(error) << "CreateProcessA [" << (spawned == ENOENT ? 2 : spawned) << "]";
        close(pipeEnds[0]);
        return -1;
    }

    VUMO_LOG(trace) << "Waiting for process to end...";
    int status = 0;
    bool ended = false, pipeOpen = true;
    // Output is read while waiting, because a child that fills the pipe blocks in its write and
    // would never end.
    while (!ended) {
        pollfd p{pipeEnds[0], POLLIN, 0};
        // Once the pipe has reached its end, poll would return at once each time, so a 20 ms sleep
        // paces the loop instead; the comma expression yields 0 and skips the read.
        const int ready = pipeOpen ? poll(&p, 1, 1000) : (usleep(20000), 0);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                pipeOpen = false;
            }
        }
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
        } else if (done < 0 && errno != EINTR) {
            VUMO_LOG(error) << "GetExitCodeProcess [" << errno << "]";
            close(pipeEnds[0]);
            return -1;
        }
    }
    // What the wizard left in the pipe.
    for (char buffer[4096];;) {
        // The zero time-out takes only what is already there: a process started by the child may
        // still hold the write end, and waiting for end of file could then last as long as it
        // runs.
        pollfd p{pipeEnds[0], POLLIN, 0};
        if (!pipeOpen || poll(&p, 1, 0) <= 0) break;
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    VUMO_LOG(trace) << "Process ended.";
    if (!WIFEXITED(status)) {
        VUMO_LOG(error) << "GetExitCodeProcess [" << (WIFSIGNALED(status) ? WTERMSIG(status) : -1) << "]";
        return -1;
    }
    // The exit status has 8 bits; the cast makes the upper half negative, so 251 becomes -5 while
    // 5 stays 5.
    return static_cast<signed char>(WEXITSTATUS(status));
}

} // namespace utilities

nlohmann::json& ExternalAppHandler::launchKindler(nlohmann::json& reply, const std::string& commandLineArguments)
{
    VUMO_LOG(trace) << "Entering ExternalAppHandler::launchKindler";
    try {
        const std::string folder = utilities::getProgramFolder();
        if (folder.empty()) {
            // Without the host's own folder there is no wizard to name by its full path.
            throw VumoException("utilities::executeCommand() failed.", -1);
        }
        const std::string wizard = folder + "/KindlerUnified/Kindler";
        std::string output;
        const int result =
            utilities::executeCommand(wizard, utilities::splitArguments(commandLineArguments), nullptr, output);
        if (result != 0) {
            VUMO_LOG(error) << "utilities::executeCommand() failed. [" << result << "]";
            throw VumoException("utilities::executeCommand() failed.", result);
        }
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    }
    VUMO_LOG(trace) << "Leaving ExternalAppHandler::launchKindler";
    return reply;
}
