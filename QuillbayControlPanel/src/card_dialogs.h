// The card actions of the grid: the provider's own PIN change, the card information read by
// the provider after the PIN, and the installation of the holder's own certificate.
#pragma once

#include <QDialog>

#include "win/types.h"

class QLabel;
class QPushButton;

namespace quillbay {

class LanguageTable;

/// Has the provider run its PIN-change dialog; a box tells when the provider is not there.
void ChangeCardPin(LanguageTable& languages);

class CDisplayCardInfo : public QDialog {
    Q_OBJECT
public:
    explicit CDisplayCardInfo(LanguageTable& languages);
    /// The text of a control (its number), empty when there is none.
    QString controlText(int id) const;
    QPushButton* ok = nullptr;
};

class CInstallOwnCertificate : public QDialog {
    Q_OBJECT
public:
    CInstallOwnCertificate(LanguageTable& languages, QWidget* view);
    ~CInstallOwnCertificate() override;
    bool busy() const { return m_busy; }
    QLabel* status = nullptr;
    QPushButton* cancel = nullptr;

public slots:
    /// The worker's answer: 0 or the error of the provider.
    void workerDone(int code);

protected:
    void reject() override;

private:
    LanguageTable& m_languages;
    bool m_busy = true;
};

/// Shows the system text of a code when the environment's "Debug" value is set.
void ShowProviderErrorDetails(win::DWORD code);

} // namespace quillbay
