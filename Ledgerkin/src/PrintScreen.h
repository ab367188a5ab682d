// The printer dialog and printing a form's picture.
#pragma once

#include <string>

#include <QDialog>

#include "printing.h"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

namespace ledgerkin {

class TFormPrinterSelection : public QDialog {
public:
    TFormPrinterSelection(PrinterCatalog& printers, QWidget* parent = nullptr);

    void setLanguage(const std::string& language) { FLanguage = language; }

    QFrame* Panel1;
    QLabel* LabelPrinter;
    QComboBox* CBxPrinters;
    QFrame* PanelBottom;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void ButtonOkClick();

    PrinterCatalog& m_printers;
    std::string FLanguage;
};

/// Shows a fresh printer dialog modally; true when the user chose OK.
bool SelectPrinter(PrinterCatalog& printers, const std::string& language, QWidget* parent);

/// Prints the form's client area on the printer the user selects: centred on a page of the
/// chosen orientation, each form pixel taking scaleNumber / 20 printer dots. False when the user
/// cancelled or the printer could not be used.
bool PrintFormImage(QWidget* form, int scaleNumber, bool landscape, const std::string& language,
                    PrinterCatalog& printers);

} // namespace ledgerkin
