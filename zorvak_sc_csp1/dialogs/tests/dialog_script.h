// Drives the dialogs as a user would: every dialog or message box that opens is handed to the
// test's script on the user-interface thread; message boxes are recorded and answered.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/dialoghost.h"
#include "win/text.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/dialogs/secret_edit.h"

namespace dialogtest {

struct BoxSeen {
    std::string caption; // Windows-1252, as the code gave it
    std::string text;
};

class DialogScript {
public:
    /// `onDialog` gets every dialog that is not a message box.
    explicit DialogScript(std::function<void(QDialog*)> onDialog, std::string screenshotPrefix = {})
        : m_onDialog(std::move(onDialog)), m_prefix(std::move(screenshotPrefix))
    {
        win::ui::setShownHook([this](QWidget* w) { shown(w); });
    }

    /// Nobody at the screen: message boxes are recorded and left open. A box still open after
    /// the generous limit of waitFor is closed and counted in forcedBoxes, so that a box that
    /// never closes by itself fails the test instead of hanging it.
    void leaveBoxesOpen() { m_leaveOpen = true; }
    int forcedBoxes() const { return m_forced.load(); }
    ~DialogScript() { win::ui::setShownHook(nullptr); }

    std::vector<BoxSeen> boxes()
    {
        std::lock_guard l(m_mutex);
        return m_boxes;
    }

    /// Saves a screenshot of the window under the build's screenshot folder.
    static QImage screenshot(QWidget* w, const std::string& name)
    {
        QApplication::processEvents();
        const QImage image = w->grab().toImage();
        std::filesystem::create_directories(SCREENSHOT_DIR);
        image.save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/" + name + ".png"));
        return image;
    }

private:
    void shown(QWidget* w)
    {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            {
                std::lock_guard l(m_mutex);
                m_boxes.push_back({win::utf8ToAnsi(box->windowTitle().toStdString()),
                                   win::utf8ToAnsi(box->text().toStdString())});
                if (!m_prefix.empty()) {
                    screenshot(box, m_prefix + "_box" + std::to_string(m_boxes.size()));
                }
            }
            if (m_leaveOpen) {
                QPointer<QMessageBox> open(box);
                QTimer::singleShot(20000, box, [this, open] {
                    if (open && open->isVisible()) {
                        ++m_forced;
                        open->button(QMessageBox::Ok)->click();
                    }
                });
                return;
            }
            box->button(QMessageBox::Ok)->click();
            return;
        }
        if (auto* d = qobject_cast<QDialog*>(w)) {
            QPointer<QDialog> guard(d);
            m_onDialog(d);
            if (::testing::Test::HasFatalFailure() && guard && guard->isVisible()) {
                guard->done(99); // the script gave up: do not leave the dialog waiting
            }
        }
    }

    std::function<void(QDialog*)> m_onDialog;
    std::string m_prefix;
    std::mutex m_mutex;
    std::vector<BoxSeen> m_boxes;
    bool m_leaveOpen = false;
    std::atomic<int> m_forced{0};
};

/// Waits (processing events) until the condition holds; false after a generous limit.
inline bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 20000);
}

inline bool visible(QDialog* d, int id)
{
    QWidget* c = d->findChild<QWidget*>(QString("control%1").arg(id));
    return c != nullptr && !c->isHidden();
}

inline zorvak::dialogs::SecretEdit* pinEdit(QDialog* d)
{
    return d->findChild<zorvak::dialogs::SecretEdit*>("control1000");
}

inline void click(QDialog* d, int x, int y)
{
    QTest::mouseClick(d, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
}

} // namespace dialogtest
