// For tests of programs that show dialogs: Qt's warnings about a timer or object stopped or
// destroyed from a thread that does not own it end the process, so a test that runs the program
// (or a death test's child) sees the fault instead of a line on stderr.
#pragma once

#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <cstdio>

namespace win::testing {

inline QtMessageHandler& qtHandlerBeforeForeignThreadCheck()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

/// From now on a message about "another thread" is printed and ends the process with status 3;
/// every other message goes on to the handler that was installed before.
inline void exitOnForeignThreadWarning()
{
    qtHandlerBeforeForeignThreadCheck() =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message.contains(QStringLiteral("another thread"))) {
                std::fprintf(stderr, "foreign thread: %s\n", qPrintable(message));
                std::fflush(stderr);
                ::_exit(3);
            }
            qtHandlerBeforeForeignThreadCheck()(type, context, message);
        });
}

} // namespace win::testing
