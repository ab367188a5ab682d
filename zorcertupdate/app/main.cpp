// zorcertupdate: the per-user certificate update agent with its tray icon.
#include <curl/curl.h>
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <poll.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_tray.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

/// The start-up pauses: cut short once the session asked the agent to end (the byte stays in the
/// pipe for the event loop), so that a start-up never holds the end back.
void startupPause(unsigned milliseconds)
{
    if (signalPipe[0] < 0) {
        ::usleep(milliseconds * 1000u);
        return;
    }
    pollfd waitFor{signalPipe[0], POLLIN, 0};
    ::poll(&waitFor, 1, static_cast<int>(milliseconds));
}

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT); // once, before any worker thread starts
    QApplication app(argc, argv); // the command line is not read
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName("zorcertupdate");

    const bool piped = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0;
    if (!piped)
        signalPipe[0] = signalPipe[1] = -1;
    zorvak::AgentTray tray(zorvak::AgentWorkerFactories::standard(), &startupPause);
    // The session's end (SIGTERM) and an interrupt end the agent as "Exit" does.
    std::unique_ptr<QSocketNotifier> notifier;
    if (piped) {
        notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &tray, [&tray] {
            char byte = 0;
            [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &byte, 1);
            tray.exitAgent();
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGHUP, &action, nullptr);
    }
    QObject::connect(&tray, &zorvak::AgentTray::finished, &app, [] { QApplication::exit(0); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &tray, &zorvak::AgentTray::exitAgent);

    if (!tray.start())
        return 0;
    return app.exec();
}
