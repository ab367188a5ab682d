// The connectivity tests: per environment, every host the suite needs (a name and port reached
// directly or through the proxies discovery names, the activation wizard's test, the update
// agent's test), one line per host, the run's result in the registry and a test log.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <QDialog>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace quillbay {

class LanguageTable;

/// The hosts of one environment: "Host1", "Host2", ... until the first missing number.
void BeginHostEnumeration(const std::string& product, const std::string& environment);
void BeginHostEnumeration();
std::optional<std::string> NextHost();
void EndHostEnumeration();

/// The log callback of the proxy tunnel: the text and a line end into the test log.
void TestLogCallback(std::FILE* log, const char* text);

class CHost {
public:
    CHost();
    virtual ~CHost();
    void SetLogFile(std::FILE* log) { m_log = log; }
    void SetEnvironment(const std::string& environment) { m_environment = environment; }
    /// 1 when the host passed, else 0.
    int CheckHost(const std::string& host);
    /// 1 when name:port is reachable, directly or through `proxy` ("name[:port]").
    int Check(const std::string& name, int port, const char* proxy);
    bool RunKindlerTest();
    bool RunAgentTest();

private:
    void message(const char* text, int level, const char* logFormat);
    std::FILE* m_log = nullptr;
    std::string m_environment;
};

class CConnectivityTests : public QDialog {
    Q_OBJECT
public:
    CConnectivityTests(LanguageTable& languages, const std::string& product, bool testLog, QWidget* parent = nullptr);
    ~CConnectivityTests() override;

    void OnInitDialog();
    void OnSelChangeEnvironment();
    void OnRunTest();
    /// The environment the next run checks.
    std::string environment() const { return m_environment; }
    /// The result of the last run.
    bool lastRunPassed() const { return m_lastPassed; }
    bool hasRun() const { return m_runs > 0; }
    /// The help page of a failed run for the current language and environment.
    std::string HelpAddress() const;
    const std::string& logPath() const { return m_logPath; }

private:
    LanguageTable& m_languages;
    std::string m_product;
    bool m_testLog;
    std::FILE* m_log = nullptr;
    std::string m_logPath;
    char m_environment[32] = {};
    bool m_enlarged = false;
    bool m_lastPassed = false;
    int m_runs = 0;
    QComboBox* m_environments;
    QListWidget* m_hosts;
    QLabel* m_status;
    QLabel* m_link;
    QPushButton* m_run;
    QPushButton* m_ok;
};

/// The connectivity dialog, modal (the program's test mode shows it alone).
void ShowConnectivityTests(const std::string& product, bool testLog, LanguageTable& languages);

} // namespace quillbay
