/*
 * Answers dialogs from the event loop: a repeating timer waits until a popup or modal window is
 * visible and hands it to the caller's function, which can then type a file name or take a
 * picture.
 */
#include "dialog_driver.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

namespace ledgerkin::testing {

void onNextModal(std::function<void(QWidget*)> answer)
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        QWidget* w = QApplication::activePopupWidget();
        if (w == nullptr)
            w = QApplication::activeModalWidget();
        if (w == nullptr || !w->isVisible())
            return;
        // Stopped before the answer runs, since the answer may process events itself and would
        // otherwise be called a second time.
        timer->stop();
        timer->deleteLater();
        answer(w);
    });
    timer->start();
}

bool typeFileName(QFileDialog* dialog, const std::filesystem::path& file)
{
    dialog->setDirectory(QString::fromStdString(file.parent_path().string()));
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (name == nullptr)
        return false;
    name->clear();
    QTest::keyClicks(name, QString::fromStdString(file.filename().string()));
    QTest::keyClick(name, Qt::Key_Return);
    return true;
}

void savePicture(QWidget* widget, const std::filesystem::path& file)
{
    // Pending layout and paint events are handled first, so that the picture shows the current
    // state.
    QApplication::processEvents();
    std::filesystem::create_directories(file.parent_path());
    widget->grab().toImage().save(QString::fromStdString(file.string()));
}

} // namespace ledgerkin::testing
