#include "log.h"

#include <iomanip>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/file.hpp>

#include "registry_readers.h"
#include "win/machine.h"
#include "win/text.h"

namespace logging = boost::log;
namespace trivial = boost::log::trivial;

std::string getLogLevel()
{
    win::DWORD level = 0;
    readRegistryDword(win::HKEY_LOCAL_MACHINE, kSuiteKey, "LogLevel", level, 0);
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
    std::string dir = getLogDir();
    if (dir.empty())
        return "";
    return dir + programWord + "_%Y%m%d.log";
}

namespace {

void formatRecord(const logging::record_view& record, logging::formatting_ostream& out)
{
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
    severity.resize(std::max<std::size_t>(severity.size(), 7), ' ');
    out << ' ' << severity << ' ' << record[logging::expressions::smessage];
}

} // namespace

void initLogging(const std::string& programWord)
{
    const std::string levelText = getLogLevel();
    const std::string pattern = getLogFilePath(programWord);
    auto core = logging::core::get();
    // Logging never throws into the program (for example when the file cannot be opened).
    core->set_exception_handler(logging::make_exception_suppressor());

    if (!pattern.empty()) {
        logging::add_common_attributes();
        logging::add_file_log(logging::keywords::file_name = win::hostPath(win::ansiToUtf8(pattern)).string(),
                              logging::keywords::time_based_rotation =
                                  logging::sinks::file::rotation_at_time_point(0, 0, 0),
                              logging::keywords::open_mode = std::ios::out | std::ios::app,
                              logging::keywords::auto_flush = true,
                              logging::keywords::format = &formatRecord);
    } else {
        // No log folder: nothing is written anywhere.
        core->set_logging_enabled(false);
    }

    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    int level = -1;
    for (int i = 0; i < 6; ++i) {
        if (win::equalsNoCase(levelText, names[i])) {
            level = i;
            break;
        }
    }
    if (level < 0) {
        VUMO_LOG(warning) << "Unknown log level [" << levelText << "]; set to FATAL";
        level = trivial::fatal;
    }
    core->set_filter(trivial::severity >= static_cast<trivial::severity_level>(level));
}
