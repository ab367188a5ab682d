/*
 * Lets the user pick a printer in a small modal dialog and prints a widget on it. PrintFormImage
 * drives the run: SelectPrinter leaves the choice in the shared PrinterCatalog, openCurrent opens
 * that printer, and placeOnPage supplies the mapping under which a recording of the form is played
 * back. The catalogue is the only link between dialog and printing, so the choice has to come
 * before openCurrent.
 */
#include "PrintScreen.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPicture>
#include <QPushButton>
#include <QThread>

#include "controls.h"
#include "texts.h"

namespace ledgerkin {

TFormPrinterSelection::TFormPrinterSelection(PrinterCatalog& printers, QWidget* parent)
    : QDialog(parent), m_printers(printers)
{
    setObjectName("FormPrinterSelection");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(428, 125);
    Panel1 = control<QFrame>(this, "Panel1", QRect(0, 0, 428, 84));
    LabelPrinter = control<QLabel>(Panel1, "LabelPrinter", QRect(16, 18, 396, 18));
    CBxPrinters = control<QComboBox>(Panel1, "CBxPrinters", QRect(16, 40, 396, 26));
    LabelPrinter->setBuddy(CBxPrinters);
    PanelBottom = control<QFrame>(this, "PanelBottom", QRect(0, 84, 428, 41));
    ButtonOk = control<QPushButton>(PanelBottom, "ButtonOk", QRect(236, 8, 84, 25));
    ButtonOk->setDefault(true);
    ButtonCancel = control<QPushButton>(PanelBottom, "ButtonCancel", QRect(328, 8, 84, 25));
    connect(ButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { reject(); });
}

void TFormPrinterSelection::showEvent(QShowEvent* event)
{
    // The texts and the printer list are filled here and not in the constructor, because
    // setLanguage is called between construction and exec.
    FormShow();
    QDialog::showEvent(event);
}

void TFormPrinterSelection::FormShow()
{
    const PrinterTexts& texts = printerTexts(FLanguage);
    setWindowTitle(QString::fromUtf8(texts.caption));
    LabelPrinter->setText(QString::fromUtf8(texts.labelPrinter));
    ButtonOk->setText(QString::fromUtf8(texts.buttonOk));
    ButtonCancel->setText(QString::fromUtf8(texts.buttonCancel));
    CBxPrinters->clear();
    CBxPrinters->addItems(m_printers.printerNames());
    // findText gives -1 when the current printer isn't listed; the first entry is then taken, so
    // an index below 0 remains only for an empty list.
    CBxPrinters->setCurrentIndex(CBxPrinters->findText(m_printers.currentPrinter()));
    if (CBxPrinters->currentIndex() < 0 && CBxPrinters->count() > 0)
        CBxPrinters->setCurrentIndex(0);
    ButtonOk->setEnabled(CBxPrinters->count() > 0); // nothing to print on
}

void TFormPrinterSelection::ButtonOkClick()
{
    if (CBxPrinters->currentIndex() < 0)
        return;
    // The dialog changes the catalogue only on this path, so Cancel leaves the earlier printer
    // current.
    m_printers.setCurrentPrinter(CBxPrinters->currentText());
    accept();
}

bool SelectPrinter(PrinterCatalog& printers, const std::string& language, QWidget* parent)
{
    auto* dialog = new TFormPrinterSelection(printers, parent);
    dialog->setLanguage(language);
    const bool chosen = dialog->exec() == QDialog::Accepted;
    delete dialog;
    return chosen;
}

bool PrintFormImage(QWidget* form, int scaleNumber, bool landscape, const std::string& language,
                    PrinterCatalog& printers)
{
    if (!SelectPrinter(printers, language, form))
        return false;
    // let the printer dialog vanish from the screen before the form is drawn
    QElapsedTimer pause;
    pause.start();
    while (pause.elapsed() < 200) {
        // User input is held back so that clicks and keys can't change the form during the pause.
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(10);
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool printed = false;
    if (std::unique_ptr<QPrinter> printer = printers.openCurrent()) {
        // The orientation is set before begin and before width() and height() are read, since it
        // swaps the sides of the page.
        printer->setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
        QPainter painter;
        if (painter.begin(printer.get())) {
            const int w = form->width();
            const int h = form->height();
            const PagePlacement p = placeOnPage(printer->width(), printer->height(), w, h, scaleNumber);
            painter.setViewport(0, 0, p.viewportWidth, p.viewportHeight);
            painter.setWindow(0, 0, w, h);
            // Recorded first: a widget drawn straight onto a printer becomes one bitmap, a
            // recording keeps its text as text. Played back, a recording is scaled from its own
            // resolution to the printer's, which the window mapping above already does.
            QPicture picture;
            {
                // The end of this inner block ends the recorder, which completes the picture
                // before it is played back.
                QPainter recorder(&picture);
                form->render(&recorder, QPoint(), QRegion(0, 0, w, h),
                             QWidget::DrawWindowBackground | QWidget::DrawChildren);
            }
            // The offsets are in form pixels: at factor 2 a left of 600 moves the image by 1200
            // dots.
            painter.translate(p.left, p.top);
            // Cancels the resolution scaling done by drawPicture: a 96 dpi recording on a 1200 dpi
            // printer would grow 12.5 times, and 96 / 1200 = 0.08 takes that back.
            painter.scale(static_cast<double>(picture.logicalDpiX()) / printer->logicalDpiX(),
                          static_cast<double>(picture.logicalDpiY()) / printer->logicalDpiY());
            painter.drawPicture(0, 0, picture);
            printed = painter.end();
        }
    }
    QApplication::restoreOverrideCursor();
    return printed;
}

} // namespace ledgerkin
