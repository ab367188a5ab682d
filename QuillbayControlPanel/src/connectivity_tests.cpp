/*
 * Tests whether the hosts of an environment can be reached and reports the outcome on screen, in
 * the trace, in an optional log and in the registry. A run walks the registry values Host1, Host2
 * and so on through one shared cursor, first to measure the names and then to test them. CheckHost
 * chooses between a helper program, the agent and a TCP connection; Check makes that connection,
 * directly or through one proxy. The dialog must be initialised after construction and before it
 * is shown, and it owns the log stream that the host tests borrow.
 */
#include "connectivity_tests.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "MainFrame.h"
#include "actions.h"
#include "agent_test.h"
#include "kindler_launcher.h"
#include "language_table.h"
#include "reg_access.h"
#include "win/private_files.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/winsock.h"
#include "zorvak/gc_connection.h"
#include "zorvak/proxy.h"
#include "zorvak/proxy_tunnel.h"
#include "zorvak/trace.h"

namespace quillbay {
namespace {

using namespace win;

// CHost::message takes these as plain ints and casts them back, so callers must stay within 0 to
// 3; another value matches no case in trace and the text is dropped there.
enum class Level { Always, Error, Info, Detail };

void trace(Level level, const char* text)
{
    switch (level) {
    case Level::Always: TraceWrite(text); break;
    case Level::Error: TraceError(text); break;
    case Level::Info: TraceInfo(text); break;
    case Level::Detail: TraceDetail(text); break;
    }
}

/// The messages of a run fit 127 characters.
std::string format(const char* pattern, ...)
{
    // vsnprintf cuts longer text at 127 characters and still terminates it, so a long host or
    // proxy name shortens the message but does not affect the test itself.
    char buffer[128];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

// logFormat must hold exactly one %s. "\n%s\n" sets a blank line before the text and so opens a
// new block in the log, while "%s\n" continues the block. A null log, as in a run without logging,
// makes this do nothing.
void logLine(std::FILE* log, const char* logFormat, const std::string& text)
{
    if (log && logFormat) {
        std::fprintf(log, logFormat, text.c_str());
        std::fflush(log);
    }
}

// Adapts the tunnel's callback signature to TestLogCallback. userData is the FILE pointer that
// Check stores in the GcLogHandler; it may be null, which TestLogCallback tolerates.
void tunnelLog(void* userData, const char* text, int)
{
    TestLogCallback(static_cast<std::FILE*>(userData), text);
}

/// A dotted IPv4 address ("a.b.c.d", each part 0..255) in network order.
std::optional<std::uint32_t> dottedIPv4(const std::string& text)
{
    unsigned parts[4];
    char end = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4)
        return std::nullopt;
    if (text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255)
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(parts[i]);
    }
    std::uint32_t value;
    // Copying the bytes in written order gives network order whatever the byte order of the
    // machine, so the value can go into s_addr without htonl.
    std::memcpy(&value, bytes, 4);
    return value;
}

// The enumeration of one run.
struct HostEnumeration {
    // An empty key means that no enumeration is open. The cursor is global, so two enumerations
    // cannot run at the same time.
    std::string key;
    int counter = 0;
} g_hosts;

} // namespace

// Product "WQZ" and environment "prod" give Software\Zorvak\WQZ\ControlPanel\prod\Hosts. The key
// is kept until EndHostEnumeration, which lets the overload without parameters rewind it.
void BeginHostEnumeration(const std::string& product, const std::string& environment)
{
    g_hosts.key = "Software\\Zorvak\\" + product + "\\ControlPanel\\" + environment + "\\Hosts";
    g_hosts.counter = 0;
}

// Rewinds to Host1 under the same key. A second pass needs this, because the call that found no
// value has also advanced the counter.
void BeginHostEnumeration() { g_hosts.counter = 0; }

std::optional<std::string> NextHost()
{
    if (g_hosts.key.empty())
        return std::nullopt;
    // The counter rises before the read, so the first name is Host1. With Host1, Host2 and Host4
    // present, the third call returns nothing and a caller that stops there does not see Host4.
    std::string name = "Host" + std::to_string(++g_hosts.counter);
    return reg::readString(HKEY_LOCAL_MACHINE, g_hosts.key, name.c_str());
}

void EndHostEnumeration()
{
    g_hosts.key.clear();
    g_hosts.counter = 0;
}

void TestLogCallback(std::FILE* log, const char* text)
{
    if (log && text) {
        std::fprintf(log, "%s\n", text);
        std::fflush(log);
    }
}

CHost::CHost()
{
    // Winsock 2.2 is requested. Startup calls are counted per process, so each CHost must be
    // matched by the WSACleanup in its destructor, and the sockets and name lookups of Check need
    // a live CHost.
    WSADATA data{};
    WSAStartup(0x0202, &data);
}

CHost::~CHost() { WSACleanup(); }

void CHost::message(const char* text, int level, const char* logFormat)
{
    trace(static_cast<Level>(level), text);
    logLine(m_log, logFormat, text);
}

// Passes only when the launched program answers with exactly "OK", in capitals and with nothing
// after it. A failed launch and an answer that is late or malformed both come back as false from
// SendAndReceive.
bool CHost::RunKindlerTest()
{
    KindlerLauncher launcher(m_environment);
    TraceDetail(("Launching Kindler with these parameters:" + launcher.GetArguments()).c_str());
    std::string answer;
    if (!launcher.SendAndReceive("", answer)) {
        TraceError("Failed to launch Kindler for connectivity tests.");
        return false;
    }
    TraceDetail(("Kindler connectivity test, response = " + answer).c_str());
    return answer == "OK";
}

// The namespace qualifier is needed: an unqualified call would find this method first and recurse
// without end.
bool CHost::RunAgentTest() { return quillbay::RunAgentTest(); }

int CHost::CheckHost(const std::string& host)
{
    // These two entries are keywords, compared with exact case, and carry no port. Every other
    // entry must have the form name:port.
    if (host == "Kindler" || host == "ZorCertUpdate") {
        const bool wizard = host == "Kindler";
        message(format("Checking <%s> ....", host.c_str()).c_str(), int(Level::Detail), "\n%s\n");
        bool passed = wizard ? RunKindlerTest() : RunAgentTest();
        const char* who = wizard ? "kindler" : "zorcertupdate";
        message(format("Connection from %s to server %s !", who, passed ? "succeeded" : "failed").c_str(),
                int(Level::Always), "%s\n");
        return passed ? 1 : 0;
    }
    // The last colon separates the port. "host1:443" gives the name "host1" and port 443; an entry
    // without a colon counts as failed before any lookup.
    std::size_t colon = host.rfind(':');
    if (colon == std::string::npos)
        return 0;
    std::string name = host.substr(0, colon);
    int port = static_cast<std::uint16_t>(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
    ProxyRecord record{};
    char* lookupMessage = nullptr;
    int found = GetProxyUrl2Ex("http", name.c_str(), std::to_string(port).c_str(), nullptr,
                               "Zorvak Quillbay Control Panel", &record, &lookupMessage);
    // The lookup hands over a message buffer that is released here with free. No message together
    // with no result is treated as a failed allocation.
    if (lookupMessage) {
        TraceDetail(lookupMessage);
        std::free(lookupMessage);
    } else if (!found) {
        message("Mem alloc error in GetProxyUrl2Ex", int(Level::Error), "%s\n");
    }
    if (!found) {
        ProxyRecord_Free(&record);
        return 0;
    }
    int passed = 0;
    // No proxy in the record means a direct connection. Otherwise the proxies are tried in order
    // and the first one that works settles the host.
    if (record.count == 0 || !record.list) {
        passed = Check(name, port, nullptr);
    } else {
        const char* entry = record.list;
        for (int i = 0; i < record.count && !passed; ++i) {
            passed = Check(name, port, entry);
            // The list is a row of zero-terminated strings placed one after another. "p1:8080" has
            // 7 characters, so the next entry starts 8 bytes on. The record may be freed only
            // after the loop, since entry points into it.
            entry += std::strlen(entry) + 1;
        }
    }
    ProxyRecord_Free(&record);
    return passed;
}

// Opens a non-blocking TCP connection to the proxy or to the host itself, waits for the outcome
// and, with a proxy, asks it for a tunnel to name:port. `port` remains the target's port
// throughout; connectPort is the one the socket really connects to.
int CHost::Check(const std::string& name, int port, const char* proxy)
{
    message(format("Checking <%s> on port %d ....", name.c_str(), port).c_str(), int(Level::Info), "\n%s\n");
    IN_ADDR address{};
    int connectPort = port;
    std::string proxyName;
    int proxyPort = 80;
    if (proxy) {
        message(format("Connecting via proxy %s", proxy).c_str(), int(Level::Info), "%s\n");
        std::string text = proxy;
        std::size_t colon = text.find(':');
        // For "proxy1:8080" the lookup name is "proxy1" and connectPort 8080. Without a colon,
        // substr takes the whole text and port 80 applies.
        std::string lookupName = text.substr(0, colon);
        connectPort = colon == std::string::npos ? 80 : std::atoi(text.c_str() + colon + 1);
        HOSTENT* entry = gethostbyname(lookupName.c_str());
        if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) {
            message(format("Unable to translate <%s> to an IP address\n", lookupName.c_str()).c_str(),
                    int(Level::Error), "%s\n");
            return 0;
        }
        // gethostbyname returns storage owned by Winsock that a later lookup may overwrite, so the
        // address is copied out at once.
        std::memcpy(&address, entry->h_addr_list[0], sizeof address);
        // the tunnel's proxy: before the last ':', cut at its last '/'
        std::size_t last = text.rfind(':');
        proxyName = text.substr(0, last);
        if (std::size_t slash = proxyName.rfind('/'); slash != std::string::npos)
            proxyName.erase(0, slash + 1);
        if (last != std::string::npos)
            proxyPort = std::atoi(text.c_str() + last + 1);
    } else {
        // A numeric address is used as it stands, which spares a name lookup.
        if (std::optional<std::uint32_t> dotted = dottedIPv4(name)) {
            address.s_addr = *dotted;
        } else {
            HOSTENT* entry = gethostbyname(name.c_str());
            if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) {
                message(format("Unable to translate <%s> to an IP address\n", name.c_str()).c_str(), int(Level::Error),
                        "%s\n");
                return 0;
            }
            // The copy below takes four bytes, which is right for an IPv4 entry only.
            if (entry->h_addrtype != AF_INET_WIN) {
                message(format("<%s>: wrong internet-type address (not AF_INET)", name.c_str()).c_str(),
                        int(Level::Error), "%s\n");
                return 0;
            }
            std::memcpy(&address, entry->h_addr_list[0], sizeof address);
            if (m_log)
                message(format("Host <%s> resolved to <%s>", name.c_str(), inet_ntoa(address)).c_str(),
                        int(Level::Always), "%s\n");
        }
    }

    SOCKET s = win::socket(AF_INET_WIN, SOCK_STREAM_WIN, IPPROTO_TCP_WIN);
    if (s == INVALID_SOCKET) {
        message("Unable to create socket for connection to server", int(Level::Error), "%s\n");
        return 0;
    }
    // In non-blocking mode connect returns at once, usually with WSAEWOULDBLOCK, and the result is
    // collected with select below. The socket is closed on this early return because the common
    // close at the end is not reached.
    ULONG nonBlocking = 1;
    if (ioctlsocket(s, WIN_FIONBIO, &nonBlocking) != 0) {
        message("Unable to set socket to non-blocking mode", int(Level::Error), "%s\n");
        win::closesocket(s);
        return 0;
    }
    SOCKADDR_IN target{};
    target.sin_family = AF_INET_WIN;
    target.sin_port = win::htons(static_cast<USHORT>(connectPort));
    target.sin_addr = address;
    bool connected = false;
    if (win::connect(s, &target, sizeof target) == 0) {
        connected = true;
    } else if (int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
        message(format("Error %d from the connect function", error).c_str(), int(Level::Error), "%s\n");
    } else {
        for (;;) {
            // select overwrites both sets with the sockets that are ready, so they are filled
            // again for each round. Winsock reports a finished connect in the write set and a
            // refused or failed one in the exception set.
            win::fd_set writable{}, failed{};
            FdZero(&writable);
            FdZero(&failed);
            FdSet(s, &writable);
            FdSet(s, &failed);
            TIMEVAL second{1, 0};
            // Winsock ignores the first argument, hence the 0.
            int ready = win::select(0, nullptr, &writable, &failed, &second);
            if (ready == SOCKET_ERROR) {
                int code = WSAGetLastError();
                if (code == WSAEINPROGRESS)
                    continue;
                message(format("Error %d from the select function after connect", code).c_str(), int(Level::Error),
                        "%s\n");
                break;
            }
            // A second without an event decides nothing; the wait goes on until the socket reports
            // success or failure.
            if (ready == 0)
                continue;
            connected = FdIsSet(s, &writable) && !FdIsSet(s, &failed);
            break;
        }
    }
    if (connected && proxy) {
        message("Connection to proxy succeeded", int(Level::Error), "%s\n");
        GcLogHandler handler{&tunnelLog, m_log};
        GcConnection connection;
        // The connection record describes the final target, while the proxy's own name and port
        // are passed separately to the call below. The name pointer is borrowed, so `name` must
        // outlive the tunnel call.
        connection.port = port;
        connection.host = const_cast<char*>(name.c_str());
        connection.socket = s;
        connection.log = &handler;
        connection.timeout = 5;
        connection.startTime = GC_Now();
        int answer = ZOR_ProxyConnectWithAuth(&connection, proxyName.c_str(), proxyPort, GC_RecvWithTimeout,
                                              GC_SendWithTimeout);
        // Taking the socket back matters for the close below, which would otherwise use the old
        // handle. Answers 0 and 33 both count as reached.
        s = connection.socket; // the tunnel may have reconnected
        connected = answer == 0 || answer == 33;
    }
    message(format("Connection to <%s:%d> %s !", name.c_str(), port, connected ? "succeeded" : "failed").c_str(),
            int(Level::Always), "%s\n");
    if (s != INVALID_SOCKET)
        win::closesocket(s);
    return connected ? 1 : 0;
}

// ---- the dialog -------------------------------------------------------------------------------------

CConnectivityTests::CConnectivityTests(LanguageTable& languages, const std::string& product, bool testLog,
                                       QWidget* parent)
    : QDialog(parent), m_languages(languages), m_product(product), m_testLog(testLog)
{
    setObjectName("connectivityTests");
    m_environments = new QComboBox(this);
    m_environments->setObjectName("environments");
    m_hosts = new QListWidget(this);
    m_hosts->setObjectName("hosts");
    m_status = new QLabel(this);
    m_status->setObjectName("status");
    m_status->setWordWrap(true);
    m_link = new QLabel(this);
    m_link->setObjectName("helpLink");
    // With this off, a click on the link emits linkActivated, and the handler connected below
    // opens the address.
    m_link->setOpenExternalLinks(false);
    m_run = new QPushButton(this);
    m_run->setObjectName("runTest");
    m_ok = new QPushButton(this);
    m_ok->setObjectName("ok");
    m_ok->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_environments);
    layout->addWidget(m_hosts, 1);
    layout->addWidget(m_status);
    layout->addWidget(m_link);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_run);
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    resize(420, 440);

    // The combo box also emits this signal when code changes its index, which is why OnInitDialog
    // blocks signals while it fills the list.
    connect(m_environments, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { OnSelChangeEnvironment(); });
    connect(m_run, &QPushButton::clicked, this, [this] { OnRunTest(); });
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_link, &QLabel::linkActivated, this, [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
}

CConnectivityTests::~CConnectivityTests()
{
    if (m_log)
        std::fclose(m_log);
}

// Sets the texts, drops old results, opens the log and lists the environments. With two or more
// the user picks one and starts the run; with exactly one the run starts here; with none nothing
// is tested.
void CConnectivityTests::OnInitDialog()
{
    setWindowTitle(qs(m_languages.Text(1200)));
    m_status->setText(qs(m_languages.Text(1206)));
    m_hosts->clear();
    m_link->hide();

    const std::string panelKey = "Software\\Zorvak\\" + m_product + "\\ControlPanel";
    // Results of earlier sessions go first, so the key afterwards holds values from this dialog's
    // runs. The return codes are ignored, since on a first use the key does not exist.
    RegDeleteTreeA(HKEY_CURRENT_USER, (panelKey + "\\ConnectivityTestResults").c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, (panelKey + "\\ConnectivityTestResults").c_str());

    if (m_testLog) {
        if (std::optional<std::string> folder = reg::readString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir")) {
            // The file name is appended without a separator, so LogDir must end in one. Mode "wt"
            // empties an existing log. If opening fails, logPath() stays empty and the run goes on
            // without a log.
            m_logPath = hostPath(*folder + "ConnectivityTests.log").string();
            m_log = win::openPrivateStream(m_logPath, "wt"); // owner-only whatever the umask
            if (!m_log)
                m_logPath.clear();
        }
    }

    std::vector<std::string> environments = reg::subKeys(HKEY_LOCAL_MACHINE, panelKey);
    std::sort(environments.begin(), environments.end(),
              [](const std::string& a, const std::string& b) { return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0; });
    const std::string current = reg::readString(HKEY_LOCAL_MACHINE, "Software\\Zorvak", "System").value_or("prod");
    {
        // Adding the first item to an empty combo box selects it and would signal a change. With
        // signals blocked, the index is reset to -1 and then set to the configured environment, if
        // the list has it.
        QSignalBlocker quiet(m_environments);
        for (const std::string& e : environments)
            m_environments->addItem(QString::fromStdString(e));
        m_environments->setCurrentIndex(-1);
        for (int i = 0; i < m_environments->count(); ++i)
            if (equalsNoCase(m_environments->itemText(i).toStdString(), current)) {
                m_environments->setCurrentIndex(i);
                break;
            }
    }
    m_ok->setText(qs(m_languages.Text(51)));
    if (environments.size() >= 2) {
        // The blocked signals made no selection call, so it is made here once to fill
        // m_environment and enable the button.
        OnSelChangeEnvironment();
        m_run->setText(qs(m_languages.Text(1203)));
        return;
    }
    m_environments->hide();
    m_run->hide();
    // The list takes over some of the room that the hidden controls leave free.
    m_hosts->setMinimumHeight(m_hosts->height() + 30);
    if (environments.size() == 1) {
        std::snprintf(m_environment, sizeof m_environment, "%s", environments[0].c_str());
        OnRunTest();
        m_ok->setText(qs(m_languages.Text(52)));
    }
}

void CConnectivityTests::OnSelChangeEnvironment()
{
    int index = m_environments->currentIndex();
    if (index < 0)
        return;
    std::string selected = m_environments->itemText(index).toStdString();
    // Choosing another environment removes the result lines, because they belong to the previous
    // one. Picking the same name again, even in other case, keeps them.
    if (!equalsNoCase(selected, m_environment)) {
        m_hosts->clear();
        std::snprintf(m_environment, sizeof m_environment, "%s", selected.c_str());
    }
    m_run->setEnabled(m_environment[0] != '\0');
}

// The language selects the loc parameter and the environment the registry value: "FR" with "beta"
// gives fr-BE and HelpHost_beta. Unlisted languages use en-US, unlisted environments prod. Without
// a configured host the result is empty and OnRunTest shows no link.
std::string CConnectivityTests::HelpAddress() const
{
    const std::string code = m_languages.CurrentCode();
    const char* locale = equalsNoCase(code, "FR") ? "fr-BE" : equalsNoCase(code, "NL") ? "nl-BE" : "en-US";
    const char* which = equalsNoCase(m_environment, "beta") ? "beta" : equalsNoCase(m_environment, "acc") ? "acc" : "prod";
    std::string host = reg::readString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\" + m_product + "\\ControlPanel",
                                       (std::string("HelpHost_") + which).c_str())
                           .value_or("");
    if (host.empty())
        return {};
    return "https://" + host + "/shunter.html?loc=" + locale + "&sid=connectiontest";
}

void CConnectivityTests::OnRunTest()
{
    m_link->hide();
    // Override cursors form a stack, so this needs its matching restoreOverrideCursor after the
    // loop.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_status->clear();

    std::string start = format("Starting Connectivity test in <%s>", m_environment);
    TraceWrite(start.c_str());
    if (m_log) {
        std::time_t now = std::time(nullptr);
        char when[32];
        ctime_r(&now, when);
        // ctime_r ends its 24 characters with a line break; "%.24s" leaves it out so that the
        // start message follows on the same line.
        std::fprintf(m_log, "%.24s  %s\n", when, start.c_str());
        std::fflush(m_log);
    }
    auto host = std::make_unique<CHost>();
    host->SetLogFile(m_log);
    host->SetEnvironment(m_environment);
    BeginHostEnumeration(m_product, m_environment);

    // The first pass only measures: the widest name plus 20 pixels becomes the tab position that
    // lines up the result column.
    QFontMetrics metrics(m_hosts->font());
    int widest = 0;
    while (std::optional<std::string> h = NextHost())
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(*h)));
    m_hosts->setProperty("tabStop", widest + 20);
    BeginHostEnumeration();
    m_hosts->clear();
    m_hosts->repaint();

    // Starts as true and is only ever lowered, so an environment without a Host1 value ends as
    // passed.
    bool passed = true;
    while (std::optional<std::string> h = NextHost()) {
        QString line = QString::fromStdString(*h) + "\t";
        m_hosts->addItem(line + "........");
        m_hosts->repaint();
        // Lets the window redraw between hosts but holds back clicks and keys, so the run button
        // cannot start a second run inside this one.
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        // CheckHost is called before the results are combined, so the remaining hosts are still
        // tested after one has failed.
        bool ok = host->CheckHost(*h) == 1;
        passed = passed && ok;
        // takeItem hands ownership of the placeholder line to the caller, so it is deleted here
        // before the line with the result replaces it.
        delete m_hosts->takeItem(m_hosts->count() - 1);
        m_hosts->addItem(line + qs(m_languages.Text(ok ? 1201 : 1202)));
        m_hosts->repaint();
    }
    host.reset();
    EndHostEnumeration();
    QApplication::restoreOverrideCursor();
    m_lastPassed = passed;
    ++m_runs;

    // One DWORD per environment, named after it: 1 for passed, 0 for failed. A later run of the
    // same environment overwrites it.
    reg::writeDword(HKEY_CURRENT_USER, "Software\\Zorvak\\" + m_product + "\\ControlPanel\\ConnectivityTestResults",
                    m_environment, passed ? 1 : 0);
    if (passed) {
        TraceWrite("Connectivity test ok");
        m_status->setText(qs(m_languages.Text(1204)));
    } else {
        TraceError("Connectivity test NOK");
        // The flag makes the dialog grow once; repeated failures would otherwise enlarge it each
        // time.
        if (!m_enlarged) {
            m_enlarged = true;
            resize(width() + 6, height() + 75);
            m_status->setMinimumHeight(80);
        }
        if (equalsNoCase(m_product, "WQZ") || equalsNoCase(m_product, "KRN")) {
            m_status->setText(qs(m_languages.Text(1205)));
            std::string address = HelpAddress();
            if (!address.empty()) {
                // Both parts are escaped because the label reads them as HTML; the & in the
                // address becomes &amp;. Passing them in one arg call keeps a %2 inside the
                // address from being replaced.
                m_link->setText(QString("<a href=\"%1\">%2</a>")
                                    .arg(QString::fromStdString(address).toHtmlEscaped(), qs(m_languages.Text(1208)).toHtmlEscaped()));
                m_link->setToolTip(QString::fromStdString(address));
                m_link->show();
            }
        } else {
            m_status->setText(qs(m_languages.Text(1207)));
        }
    }
    m_ok->setText(qs(m_languages.Text(52)));
}

void ShowConnectivityTests(const std::string& product, bool testLog, LanguageTable& languages)
{
    CConnectivityTests dialog(languages, product, testLog);
    // Initialisation comes before the modal loop, so with a single environment the tests have
    // already finished when that loop starts.
    dialog.OnInitDialog();
    runModal(dialog);
}

} // namespace quillbay
