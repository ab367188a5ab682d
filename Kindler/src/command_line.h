// The wizard's command line: the test-mode switch and its positions, and the options of the
// wizard mode that override settings.
#pragma once

#include <QString>
#include <QStringList>

namespace zorvak {

class CommandLine {
public:
    /// True when every argument after the program name is an accepted option and one of H, p,
    /// P was given. With `apply` the options are written into the settings as overrides.
    bool parse(int argc, const char* const* argv, bool apply);
    bool parse(const QStringList& arguments, bool apply);
    QString branding() const { return m_branding; }
    QString language() const { return m_language; }
    QString host() const { return m_host; }
    QString port() const { return m_port; }
    QString path() const { return m_path; }
    QString url() const { return m_url; }
    QString bankLogoId() const { return m_bankLogoId; }
    QString alphaNumericPin() const { return m_alphaNumeric; }

private:
    bool parseOne(const QString& argument, bool apply);

    QString m_language, m_port, m_path, m_url, m_branding, m_bankLogoId, m_alphaNumeric, m_host;
};

/// What the test mode reads from its arguments.
struct TestModeArguments {
    QString language = "EN";
    QString environment = "prod";
};

/// True when the first argument (after the program name) selects the test mode.
bool isTestModeSwitch(const QString& firstArgument);
TestModeArguments testModeArguments(const QStringList& arguments);

} // namespace zorvak
