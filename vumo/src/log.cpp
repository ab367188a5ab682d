/*
 * Sets up the program's logging on Boost.Log from two registry values, the level and the folder.
 * initLogging joins the folder and the program word into a file name pattern, hangs a
 * PrivateDailyFile behind a synchronous sink and sets the severity filter. A record that passes
 * the filter is turned into a line by formatRecord and reaches consume, which opens the day's file
 * when needed and appends to it. Without a folder, logging is switched off as a whole.
 */
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iomanip>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include "registry_readers.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/text.h"

namespace logging = boost::log;
namespace trivial = boost::log::trivial;

std::string getLogLevel()
{
    win::DWORD level = 0;
    readRegistryDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "LogLevel", level, 0);
    // 2 and 4 both mean trace; 0, 3 and any other number give error.
    switch (level) {
    case 1:
        return "info";
    case 2:
    case 4:
        return "trace";
    default:
        return "error";
    }
}

std::string getLogDir()
{
    std::string dir;
    readRegistryString(win::HKEY_LOCAL_MACHINE, kSuiteKey, "LogDir", dir, "");
    // File names are appended to it: the folder ends in a separator, as the other components
    // take it.
    return win::withSeparator(dir);
}

std::string getLogFilePath(const std::string& programWord)
{
    // An empty result tells initLogging to switch logging off. Otherwise the date placeholders
    // stay in the name, and nameForToday fills them in for each record.
    std::string dir = getLogDir();
    if (dir.empty())
        return "";
    return dir + programWord + "_%Y%m%d.log";
}

namespace {

void formatRecord(const logging::record_view& record, logging::formatting_ostream& out)
{
    // The attribute is looked up by name; when a record carries no time stamp, the line simply
    // starts without one.
    if (auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", record)) {
        const auto& t = *stamp;
        const auto date = t.date();
        const auto time = t.time_of_day();
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year()),
                      static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                      static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
        out << text;
    }
    out << ' ' << logging::extract<logging::attributes::current_process_id::value_type>("ProcessID", record);
    out << ' ' << logging::extract<logging::attributes::current_thread_id::value_type>("ThreadID", record);
    std::string severity;
    if (auto level = logging::extract<trivial::severity_level>("Severity", record))
        severity = trivial::to_string(*level);
    // Pads to the 7 letters of "warning" so that the messages line up: "info" gets three blanks.
    // The max keeps a longer word from being cut.
    severity.resize(std::max<std::size_t>(severity.size(), 7), ' ');
    out << ' ' << severity << ' ' << record[logging::expressions::smessage];
}

/// The daily log file: named by the pattern's %Y%m%d with the local date, a new one from midnight
/// on. The file is the user's alone (0600 in a folder made 0700, whatever the umask), never
/// written through a link, and nothing but a regular file of the user's own is written to.
class PrivateDailyFile
    : public logging::sinks::basic_formatted_sink_backend<char, logging::sinks::synchronized_feeding> {
public:
    explicit PrivateDailyFile(std::string pattern) : m_pattern(std::move(pattern)) {}
    ~PrivateDailyFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PrivateDailyFile(const PrivateDailyFile&) = delete;
    PrivateDailyFile& operator=(const PrivateDailyFile&) = delete;

    // The synchronous sink lets one thread in at a time, as synchronized_feeding demands, so m_fd
    // and m_name need no lock of their own.
    void consume(const logging::record_view&, const string_type& line)
    {
        const std::string name = nameForToday();
        // True for the first record, after midnight, and after a failed open, which is therefore
        // tried again with each further record.
        if (m_fd < 0 || name != m_name) {
            if (m_fd >= 0)
                ::close(m_fd);
            const std::filesystem::path file(name);
            if (file.has_parent_path())
                win::makeUserFolders(file.parent_path());
            // Append mode puts each write at the current end of the file, so processes that log to
            // the same file do not overwrite each other's lines.
            m_fd = win::openPrivateFile(file, O_WRONLY | O_APPEND | O_CREAT);
            m_name = name;
        }
        if (m_fd < 0)
            return;
        // The line break joins the text before writing, so that one write normally carries the
        // whole line.
        const std::string text = line + "\n";
        // A write may take only part of the text; the loop goes on from there, repeats an
        // interrupted call and drops the rest of the line on any other failure.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // Expands the pattern by hand for the local date. The whole path goes through it, so a percent
    // sign in the folder name counts as a placeholder too.
    std::string nameForToday() const
    {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        ::localtime_r(&now, &local);
        std::string out;
        for (std::size_t i = 0; i < m_pattern.size(); ++i) {
            // A lone percent sign at the very end is copied, as no letter follows it.
            if (m_pattern[i] != '%' || i + 1 == m_pattern.size()) {
                out += m_pattern[i];
                continue;
            }
            char part[8];
            switch (m_pattern[++i]) {
            // The tm fields count years from 1900 and months from 0: a tm_year of 124 gives 2024,
            // a tm_mon of 0 gives 01.
            case 'Y': std::snprintf(part, sizeof part, "%04d", local.tm_year + 1900); break;
            case 'm': std::snprintf(part, sizeof part, "%02d", local.tm_mon + 1); break;
            case 'd': std::snprintf(part, sizeof part, "%02d", local.tm_mday); break;
            case '%': std::snprintf(part, sizeof part, "%%"); break;
            // An unknown placeholder is kept with its percent sign: %H stays %H.
            default: std::snprintf(part, sizeof part, "%%%c", m_pattern[i]); break;
            }
            out += part;
        }
        return out;
    }

    std::string m_pattern;
    std::string m_name;
    int m_fd = -1;
};

} // namespace

// Meant to run once, before the first record: each call adds another sink, and a second one would
// write each line twice.
void initLogging(const std::string& programWord)
{
    const std::string levelText = getLogLevel();
    const std::string pattern = getLogFilePath(programWord);
    auto core = logging::core::get();
    // Logging never throws into the program (for example when the file cannot be opened).
    core->set_exception_handler(logging::make_exception_suppressor());

    if (!pattern.empty()) {
        logging::add_common_attributes();
        auto sink = boost::make_shared<logging::sinks::synchronous_sink<PrivateDailyFile>>(
            boost::make_shared<PrivateDailyFile>(win::hostPath(win::ansiToUtf8(pattern)).string()));
        sink->set_formatter(&formatRecord);
        core->add_sink(sink);
    } else {
        // No log folder: nothing is written anywhere.
        core->set_logging_enabled(false);
    }

    // The order must match trivial::severity_level, trace being 0 and fatal 5, because the index
    // found is cast to that type for the filter.
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    int level = -1;
    for (int i = 0; i < 6; ++i) {
        if (win::equalsNoCase(levelText, names[i])) {
            level = i;
            break;
        }
    }
    if (level < 0) {
        // Logged before the filter is set, since a filter at fatal would drop this warning.
        VUMO_LOG(warning) << "Unknown log level [" << levelText << "]; set to FATAL";
        level = trivial::fatal;
    }
    // Lets the chosen level and those above it through: "info" is index 2, so trace and debug
    // records are dropped.
    core->set_filter(trivial::severity >= static_cast<trivial::severity_level>(level));
}
