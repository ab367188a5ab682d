// The dialog host: the user-interface thread, the dialog lock and window handles.
#include "win/dialoghost.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "win/errors.h"

namespace win::ui {
namespace {

std::mutex g_hookMutex;
std::function<void(QWidget*)> g_shownHook;

/// Tells the shown hook about every dialog and message box once it is up.
class ShownWatcher : public QObject {
public:
    explicit ShownWatcher(QObject* parent) : QObject(parent) {}
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show && object->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(object);
            if (widget->isWindow() && (qobject_cast<QDialog*>(widget) != nullptr)) {
                QPointer<QWidget> guard(widget);
                QTimer::singleShot(0, widget, [guard] {
                    std::function<void(QWidget*)> hook;
                    {
                        std::lock_guard lock(g_hookMutex);
                        hook = g_shownHook;
                    }
                    if (hook && guard && guard->isVisible()) {
                        hook(guard.data());
                    }
                });
            }
        }
        return false;
    }
};

/// The host's own user-interface thread, for processes without a QApplication.
class OwnUiThread {
public:
    static OwnUiThread& instance()
    {
        static OwnUiThread* thread = new OwnUiThread; // lives as long as the process
        return *thread;
    }

    void start()
    {
        std::call_once(m_once, [this] {
            chooseFallbackPlatform();
            m_thread = std::thread([this] { run(); });
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_started; });
            std::atexit([] { OwnUiThread::instance().stop(); });
        });
    }

private:
    static void chooseFallbackPlatform()
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }

    void run()
    {
        static int argc = 1;
        static char name[] = "zorvak";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        // Qt's pixmap cache belongs to this thread (the styles fill it; its flush timer runs here)
        // and is destroyed by the exit handlers of whichever thread ends the process. Made now,
        // before start() registers stop() with those handlers, it is destroyed after stop() has
        // ended this thread, never while this thread still runs.
        QPixmap unused;
        QPixmapCache::find(QStringLiteral("zorvak-dialog-host"), &unused);
        {
            std::lock_guard lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        QApplication::exec();
        // Stop the cache's timer here, on its own thread, not in the process's exit handlers.
        QPixmapCache::clear();
        // The application stays: Qt's platform plugin does not free all of its screens when the
        // application goes, and the process is ending anyway.
        m_app = app;
    }

    void stop()
    {
        if (!m_thread.joinable()) {
            return;
        }
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        }
        m_thread.join();
    }

    std::once_flag m_once;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    QApplication* m_app = nullptr;
};

std::recursive_mutex& dialogLock()
{
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

/// The running QApplication, starting the host's own thread when the process has none; nullptr
/// when the process runs a QCoreApplication without widgets.
QApplication* ensureApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        OwnUiThread::instance().start();
    }
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app != nullptr) {
        static std::once_flag watcherOnce;
        std::call_once(watcherOnce, [app] {
            QMetaObject::invokeMethod(
                app, [app] { app->installEventFilter(new ShownWatcher(app)); },
                app->thread() == QThread::currentThread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
        });
    }
    return app;
}

} // namespace

bool isUiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->thread() == QThread::currentThread();
}

void runOnUiThread(const std::function<void()>& work)
{
    QApplication* app = ensureApplication();
    if (app == nullptr) {
        return;
    }
    if (app->thread() == QThread::currentThread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

int runDialog(const std::function<int()>& body)
{
    QApplication* app = ensureApplication();
    if (app == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    if (app->thread() == QThread::currentThread()) {
        return body();
    }
    std::lock_guard lock(dialogLock());
    int result = -1;
    QMetaObject::invokeMethod(app, [&] { result = body(); }, Qt::BlockingQueuedConnection);
    return result;
}

HWND hwndOf(QWidget* window)
{
    return reinterpret_cast<HWND>(window);
}

QWidget* widgetOf(HWND window)
{
    if (window == nullptr || QCoreApplication::instance() == nullptr) {
        return nullptr;
    }
    QWidget* found = nullptr;
    auto look = [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (reinterpret_cast<HWND>(w) == window) {
                found = w;
                return;
            }
        }
    };
    if (isUiThread()) {
        look();
    } else {
        runOnUiThread(look);
    }
    return found;
}

HWND activeDialog()
{
    if (QCoreApplication::instance() == nullptr) {
        return nullptr;
    }
    QWidget* active = nullptr;
    auto look = [&] {
        active = QApplication::activeModalWidget();
        if (active == nullptr) {
            active = QApplication::activeWindow();
        }
    };
    if (isUiThread()) {
        look();
    } else {
        runOnUiThread(look);
    }
    return hwndOf(active);
}

void setShownHook(std::function<void(QWidget*)> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_shownHook = std::move(hook);
}

} // namespace win::ui
