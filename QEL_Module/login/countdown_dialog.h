// The countdown dialog shown while the user logs in in the browser.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QTimer;

namespace qel::login {

/// "Waiting for Authentication": seconds left, a progress bar running down, Cancel. It never
/// closes itself; at zero it keeps showing 0.
class CAuthenticationProgessBox : public QDialog {
public:
    explicit CAuthenticationProgessBox(int seconds, QWidget* parent = nullptr);
    int secondsLeft() const { return m_seconds; }
    /// One tick of the one-second timer (public for tests).
    void tick();

private:
    int m_seconds;
    QLabel* m_count;
    QProgressBar* m_bar;
    QTimer* m_timer;
};

/// Runs the dialog on the dialog host while a login runs on the caller's thread. The dialog's end
/// by the user (Cancel, Enter, Escape, close button) calls `onCancel` once; finish() closes it
/// without that call and waits for its thread.
class Countdown {
public:
    Countdown(int seconds, std::function<void()> onCancel);
    ~Countdown() { finish(); }
    void finish();
    bool cancelled() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qel::login
