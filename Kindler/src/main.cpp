// The card activation wizard: test mode (connectivity test with a framed answer on standard
// output) or the interactive activation.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTranslator>

#include <cstdio>
#include <memory>

#include "activation_process.h"
#include "command_line.h"
#include "config_unified.h"
#include "connectivity_test.h"
#include "global_mutex.h"
#include "log.h"
#include "main_window.h"
#include "pcsc_provider.h"
#include "win/private_files.h"

using namespace zorvak;

namespace {

// Runs without widgets, so a QCoreApplication is enough and no display is needed. The program name
// is skipped, but the test switch itself stays in the list. Only the framed answer is written to
// standard output here, and it is flushed before the exit code reports the same result.
int runTestMode(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const TestModeArguments test = testModeArguments(arguments);
    // Standard input and output are byte streams on this platform: nothing to switch.
    KindlerConnectivityTest connectivity(activationEndpoint(test.environment), test.language, test.environment);
    const bool passed = connectivity.run();
    const std::string answer = kindlerTestAnswer(passed ? "OK" : "NOK");
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return passed ? 0 : -1;
}

// Needs a living QApplication and blocks until the user closes the box.
void showStartError(const QString& code)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kindler Tool"),
                    ConfigUnified::instance().errorText(code, QString(), true), QMessageBox::Ok);
    box.setTextFormat(Qt::RichText);
    box.setDefaultButton(static_cast<QPushButton*>(nullptr));
    box.exec();
}

// Reads level and folder from the settings, makes sure that the folder exists and opens the log. A
// missing setting, a folder that cannot be made or a file that cannot be opened all give false,
// which main treats as a start error.
bool initLogging()
{
    ConfigUnified& config = ConfigUnified::instance();
    int level = 0;
    QString folder;
    if (!config.tryGetInt("LogLevel", level) || !config.tryGetString("LogDir", folder)) {
        return false;
    }
    // A leading ~ is a shell convention that file functions do not know: "~/logs" becomes
    // "/home/u/logs" for a home of "/home/u".
    if (folder.startsWith('~')) {
        folder = QDir::homePath() + folder.mid(1);
    }
    QDir dir(folder);
    // canonicalPath gives an empty string for a path that does not exist, so it is asked only
    // after exists().
    if (dir.exists()) {
        folder = dir.canonicalPath();
    } else if (win::makeUserFolders(QFile::encodeName(folder).toStdString()) != 0) {
        return false; // made owner-only whatever the umask
    }
    if (log_init(QFile::encodeName(folder).constData(), "KindlerUnified", level, "KindlerUnified") != 0) {
        return false;
    }
    log_write(0, 0, "Kindler Tool started...");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Decided before the QApplication is made, since that would already need a display.
    if (argc > 1 && isTestModeSwitch(QString::fromLocal8Bit(argv[1]))) {
        return runTestMode(argc, argv);
    }
    QApplication app(argc, argv);
    CommandLine commandLine;
    if (!commandLine.parse(argc, argv, false)) {
        showStartError("000005");
        return -1;
    }
    // The branding comes from the first parse and has to be set before initLogging reads the
    // settings. The second parse uses a fresh object, so nothing is left over from the first.
    ConfigUnified::setBranding(commandLine.branding());
    if (!CommandLine().parse(argc, argv, true)) {
        showStartError("000005");
        return -1;
    }
    if (!initLogging()) {
        showStartError("000004");
        return -1;
    }
    // Taken after the log is open, so that a refused second start can be recorded. It is held
    // until the end of main.
    auto lock = std::make_unique<GlobalMutex>(QString::fromLatin1(kKindlerInstanceKey));
    if (lock->isAnotherInstanceRunning()) {
        log_write(0, 0, "Exiting... An instance of Kindler Tool application is already running!");
        return -1;
    }
    // The card key's provider, for the signatures of the activation (its failure is logged and
    // met again, and reported, when the first signature is due).
    ENGINE_load_pcsc();
    auto window = std::make_unique<MainWindow>();
    // Resource paths are case-sensitive, so the configured brand is brought to the exact spelling
    // of its folder: "gresk_valmor" becomes "GRESK_VALMOR".
    ConfigUnified& config = ConfigUnified::instance();
    QString brand = config.getString("Branding");
    if (brand.compare("GRESK_VALMOR", Qt::CaseInsensitive) == 0) {
        brand = "GRESK_VALMOR";
    } else if (brand.compare("ZOR_LAYER", Qt::CaseInsensitive) == 0) {
        brand = "ZOR_LAYER";
    } else {
        brand = config.getString("DefaultBranding");
    }
    window->setBrandingIcon(brand);

    // Installing a translator stores just a pointer to it, so it must live as long as the
    // application uses it; hence static.
    static QTranslator translator;
    const QString language = config.getString("Language").toLower();
    if (translator.load(":/translations/" + brand + "/KindlerUnified_" + language)) {
        QCoreApplication::installTranslator(&translator);
    }
    QFile style(":/ui/styles/" + brand + "/AppStyleSheet.qss");
    app.setStyleSheet(style.open(QIODevice::ReadOnly) ? QString::fromUtf8(style.readAll()) : QString());

    window->show();
    auto process = std::make_unique<ActivationProcess>();
    process->setWindow(window.get());
    process->moveToThread(app.thread());
    // The event is queued and delivered once app.exec() runs, so the activation starts with a
    // working event loop. The queue owns the event and deletes it.
    QCoreApplication::postEvent(process.get(), new QEvent(static_cast<QEvent::Type>(kStartEvent)));
    const int result = app.exec();
    log_write(0, 0, "Kindler Tool finished...");
    // The process was given a plain pointer to the window, so it goes first. The window must go
    // before the QApplication, and the lock is released last.
    process.reset();
    window.reset();
    lock.reset();
    return result;
}
