/*
 * Shows a countdown while a login runs on another thread, and reports back when the user ends it
 * early. Countdown starts a thread that has the dialog host run the box, whose own timer drives
 * the display. Both sides meet in one Shared block, guarded by its mutex and kept alive by shared
 * pointers. finish() sets its flags there, has the box closed on the user-interface thread and
 * joins; those flags decide whether the end counts as the user's.
 */
#include "countdown_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>
#include <thread>

#include "win/dialoghost.h"

namespace qel::login {

CAuthenticationProgessBox::CAuthenticationProgessBox(int seconds, QWidget* parent)
    : QDialog(parent), m_seconds(seconds)
{
    setWindowTitle(QStringLiteral("Waiting for Authentication"));
    setObjectName(QStringLiteral("CAuthenticationProgessBox"));
    auto* text = new QLabel(QStringLiteral("The authentication is in progress. Finish it before the progress bar "
                                           "terminates or click Cancel to stop it earlier."));
    text->setObjectName(QStringLiteral("2007"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    m_count = new QLabel(QString::number(seconds));
    m_count->setObjectName(QStringLiteral("2005"));
    m_count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_count->setMinimumWidth(40);
    auto* unit = new QLabel(QStringLiteral("Seconds"));
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("2006"));
    m_bar->setTextVisible(false);
    // Negative seconds are raised to 0 for the bar. Qt shows a range of 0 to 0 as a busy
    // indicator.
    m_bar->setRange(0, std::max(seconds, 0));
    m_bar->setValue(std::max(seconds, 0));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* countRow = new QHBoxLayout;
    countRow->addStretch();
    countRow->addWidget(m_count);
    countRow->addWidget(unit);
    countRow->addStretch();
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(cancel);
    buttonRow->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addLayout(countRow);
    layout->addWidget(m_bar);
    layout->addLayout(buttonRow);
    setMinimumWidth(400);

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { tick(); });
    m_timer->start(1000);
}

// The count goes on below zero while the display stops: from 2 it shows 1, then 0, and stays there
// although secondsLeft() becomes -1.
void CAuthenticationProgessBox::tick()
{
    --m_seconds;
    if (m_seconds >= 0) {
        m_count->setText(QString::number(m_seconds));
        m_bar->setValue(m_seconds);
    }
}

struct Countdown::Shared {
    std::mutex lock;
    bool finished = false;
    bool closedByDriver = false;
    bool cancelled = false;
    CAuthenticationProgessBox* dialog = nullptr; // lives on the user-interface thread
    std::function<void()> onCancel;
    std::thread thread;
};

Countdown::Countdown(int seconds, std::function<void()> onCancel) : m_shared(std::make_shared<Shared>())
{
    m_shared->onCancel = std::move(onCancel);
    auto shared = m_shared;
    m_shared->thread = std::thread([shared, seconds] {
        win::ui::runDialog([&] {
            CAuthenticationProgessBox box(seconds);
            {
                std::lock_guard g(shared->lock);
                // finish() may have run before the box existed and found nothing to close. Showing
                // the box now would leave its join waiting for the user.
                if (shared->finished)
                    return 0;
                shared->dialog = &box;
            }
            box.exec();
            // Cleared under the lock before the box is destroyed, so a close request that arrives
            // late finds null and not a dead dialog.
            std::lock_guard g(shared->lock);
            shared->dialog = nullptr;
            return 0;
        });
        bool byUser;
        {
            std::lock_guard g(shared->lock);
            byUser = !shared->closedByDriver && !shared->finished;
            shared->cancelled = byUser;
        }
        // Called without the lock, so the callback may ask cancelled(). It must not call finish(),
        // which would join the very thread it runs on.
        if (byUser && shared->onCancel)
            shared->onCancel();
    });
}

void Countdown::finish()
{
    // After the first join this is false, which makes the destructor's call harmless when finish()
    // was called before.
    if (!m_shared->thread.joinable())
        return;
    {
        std::lock_guard g(m_shared->lock);
        m_shared->finished = true;
        m_shared->closedByDriver = true;
    }
    auto shared = m_shared;
    win::ui::runOnUiThread([shared] {
        std::lock_guard g(shared->lock);
        if (shared->dialog)
            shared->dialog->done(QDialog::Accepted);
    });
    m_shared->thread.join();
}

bool Countdown::cancelled() const
{
    std::lock_guard g(m_shared->lock);
    return m_shared->cancelled;
}

} // namespace qel::login
