// The support windows of the control panel: the hub "Support", "PC support", "Reader support"
// and "Log support". Each is modal, gets the control panel's texts and its services, and is
// deleted when it closes.
#pragma once

#include <QDialog>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "reader_support.h"
#include "win/types.h"

class QPushButton;
class QRadioButton;

namespace quillbay {

/// Language text `id` of the current language in UTF-8; empty when the language library has none
/// (the window then keeps the text of its resource).
using TextSource = std::function<std::string(int id)>;

/// What the support windows do outside themselves. The control panel hands the system's
/// (`SystemSupportServices`); tests hand a scripted one.
class SupportServices {
public:
    virtual ~SupportServices() = default;
    /// Starts a program, document, console or address through the shell, elevated on request,
    /// and waits for it on request; says itself when it could not start it.
    virtual void RunShellCommand(QWidget* owner, const std::string& file, const std::string& parameters, bool elevate,
                                 bool wait) = 0;
    /// A message box (MB_ICON... flags).
    virtual void ShowBox(QWidget* owner, const std::string& text, const std::string& caption, win::UINT icon) = 0;
    /// An environment variable; nullopt-like empty with `found` false when it is missing.
    virtual std::string Environment(const char* name, bool* found) = 0;
    virtual std::string DesktopFolder() = 0;
    virtual bool WindowsVistaOrLater() = 0;
    /// 0 when every byte was copied.
    virtual int CopyFileContents(const std::string& source, const std::string& target) = 0;
    /// LogLevel of the suite when it can be read.
    virtual bool ReadLogLevel(win::DWORD* level) = 0;
    /// 0 when the elevated helper set the level.
    virtual int ChangeLogLevel(win::DWORD level) = 0;
    /// 0 when the elevated helper restored the smart-card service's registration.
    virtual int RepairSmartCardService() = 0;
    virtual CleanupResult CertificateCleanup() = 0;
    virtual std::string LanguageCode() = 0;
    /// The maker's web site, "https://host/".
    virtual std::string DriverSite() = 0;
    /// Gathers the day's logs into a cabinet on the desktop, telling the user what happened.
    virtual void PutLogFilesOnDesktop(QWidget* owner) = 0;
};

/// The services of the running system.
class SystemSupportServices : public SupportServices {
public:
    SystemSupportServices(TextSource texts, std::string languageCode);
    void RunShellCommand(QWidget* owner, const std::string& file, const std::string& parameters, bool elevate,
                         bool wait) override;
    void ShowBox(QWidget* owner, const std::string& text, const std::string& caption, win::UINT icon) override;
    std::string Environment(const char* name, bool* found) override;
    std::string DesktopFolder() override;
    bool WindowsVistaOrLater() override;
    int CopyFileContents(const std::string& source, const std::string& target) override;
    bool ReadLogLevel(win::DWORD* level) override;
    int ChangeLogLevel(win::DWORD level) override;
    int RepairSmartCardService() override;
    CleanupResult CertificateCleanup() override;
    std::string LanguageCode() override;
    std::string DriverSite() override;
    void PutLogFilesOnDesktop(QWidget* owner) override;

private:
    TextSource m_texts;
    std::string m_languageCode;
};

/// A support window: its buttons by control id.
class SupportDialogBase : public QDialog {
    Q_OBJECT
public:
    QPushButton* button(int id) const;

protected:
    SupportDialogBase(TextSource texts, SupportServices& services, int captionText, const char* caption);
    QPushButton* addButton(int id, int text, const char* resourceText);
    std::string text(int id, const char* resourceText) const;
    /// The path of `name` in `folder`.
    static std::string inFolder(const std::string& folder, const std::string& name);

    TextSource m_texts;
    SupportServices& m_services;
    std::map<int, QPushButton*> m_buttons;
};

/// "PC support" (189): the system's information tools, two of them writing a report to the desktop.
class CPcSupport : public SupportDialogBase {
    Q_OBJECT
public:
    CPcSupport(TextSource texts, SupportServices& services);

private:
    /// The "temp" folder; false (and said) when the variable is missing.
    bool tempFolder(std::string& temp);
    void report(const char* program, const std::string& parameters, const std::string& reportName,
                const std::string& temp);
    void msinfoReport();
    void updatesReport();
};

/// "Reader support" (191): repair of the smart-card service, the driver page, certificate clean-up.
class CReaderSupport : public SupportDialogBase {
    Q_OBJECT
public:
    CReaderSupport(TextSource texts, SupportServices& services);
};

/// "Log support" (192): the log level, and the day's logs on the desktop.
class ClogSupport : public SupportDialogBase {
    Q_OBJECT
public:
    ClogSupport(TextSource texts, SupportServices& services);
    QRadioButton* withTrace = nullptr;    // 1135
    QRadioButton* withoutTrace = nullptr; // 1136

private:
    void switchLevel(bool trace);
};

/// "Support" (188): the hub that opens the three others.
class Support : public SupportDialogBase {
    Q_OBJECT
public:
    Support(TextSource texts, SupportServices& services);
    /// How a child window is shown (by default: modal, then deleted). Tests replace it.
    std::function<void(SupportDialogBase*)> showChild;
};

/// Shows the hub modally (the support action of the action grid).
void ShowSupport(TextSource texts, SupportServices& services);

} // namespace quillbay
