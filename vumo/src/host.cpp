#include "host.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "caller_monitor.h"
#include "dispatcher.h"
#include "log.h"
#include "reply_writer.h"
#include "win/sync.h"

using nlohmann::json;

namespace {

constexpr int kByteTimeoutMs = 2000;
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

// Reads standard input on a helper thread, a block of what the pipe holds at a time, and hands
// the bytes to the main thread, which waits at most two seconds whenever none is there. The
// thread lives until the process ends (it may be blocked in the read then).
class ByteReader {
public:
    ByteReader() { std::thread([this] { serve(); }).detach(); }

    /// False when no byte came within the time-out. End of input reads as 0xFF.
    bool next(unsigned char& byte)
    {
        std::unique_lock lock(m_mutex);
        if (!waitForBytes(lock))
            return false;
        if (m_bytes.empty()) {
            byte = 0xFF;
            return true;
        }
        byte = m_bytes.front();
        m_bytes.pop_front();
        if (m_bytes.size() < kReadAhead)
            m_cv.notify_all();
        return true;
    }

    /// Drops the next `count` bytes, or fewer when the input ends first, a block at a time.
    /// False when no byte came within the time-out.
    bool skip(std::uint64_t count)
    {
        std::unique_lock lock(m_mutex);
        while (count > 0) {
            if (!waitForBytes(lock))
                return false;
            if (m_bytes.empty())
                return true; // end of input
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_bytes.size()));
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
            count -= n;
            m_cv.notify_all();
        }
        return true;
    }

private:
    /// Waits until a byte is there or the input ended; false after the time-out.
    bool waitForBytes(std::unique_lock<std::mutex>& lock)
    {
        return m_cv.wait_for(lock, std::chrono::milliseconds(kByteTimeoutMs),
                             [this] { return !m_bytes.empty() || m_ended; });
    }

    void serve()
    {
        std::vector<unsigned char> block(kReadBlock);
        for (;;) {
            {
                // Never more than a small window ahead of what the main thread has taken.
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return m_bytes.size() < kReadAhead; });
            }
            // Whatever the pipe holds, up to a block: a read never waits for more than one byte.
            const ssize_t got = ::read(STDIN_FILENO, block.data(), block.size());
            if (got < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(m_mutex);
            if (got <= 0) { // end of input, or an input that cannot be read
                m_ended = true;
                m_cv.notify_all();
                return;
            }
            m_bytes.insert(m_bytes.end(), block.begin(), block.begin() + got);
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<unsigned char> m_bytes;
    bool m_ended = false;
};

ByteReader& standardInput()
{
    static ByteReader* reader = new ByteReader();
    return *reader;
}

[[noreturn]] void byteTimedOut()
{
    VUMO_LOG(error) << "Timeout on getchar exiting!";
    std::_Exit(-1);
}

unsigned char readMessageByte()
{
    unsigned char byte = 0;
    if (!standardInput().next(byte))
        byteTimedOut();
    return byte;
}

// Reads the rest of a refused message and drops it, a block at a time, with the same time-out as
// inside a message while no byte comes: the browser writes the whole message before it reads the
// reply, and a host that ended in the middle of it would fail that write, so that the page got
// the browser's transport error instead of the refusal.
void discardMessageBytes(std::uint64_t count)
{
    if (!standardInput().skip(count))
        byteTimedOut();
}

json errorReply(int code, const char* message)
{
    return json{{"error_code", code}, {"message", message}};
}

void writeFramedReply(const json& reply, bool hideResponse)
{
    ReplyGate& gate = standardOutputGate();
    if (!gate.claim()) {
        // The tab monitor is answering; it ends the process.
        for (;;)
            win::Sleep(1000);
    }
    const std::string text = serializeReply(reply);
    VUMO_LOG(trace) << "Responding on std::cout with : " << replyLogText(reply, hideResponse);
    gate.write(text);
}

std::string exceptionText(const std::exception& e)
{
    const char* text = e.what();
    return text && *text ? text : "Unknown exception";
}

// Steps 6 to 12 of a run: read, parse and dispatch one request.
json handleRequest(CallerMonitor& monitor, bool& hideResponse)
{
    // Standard input and output carry bytes as they are; there is no text mode to leave.
    VUMO_LOG(trace) << "stdin successfully changed to binary mode";
    VUMO_LOG(trace) << "stdout successfully changed to binary mode";

    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = readMessageByte();
        VUMO_LOG(trace) << "-->Received char length from std::cin : " << static_cast<int>(c);
        length |= static_cast<std::uint32_t>(c) << (8 * i);
    }
    VUMO_LOG(trace) << "-->Received a message length from std::cin : " << length;

    static const char kPrefix[] = "{\"method\"";
    std::string prefix;
    std::string message;
    if (length <= kMaxMessageLength)
        message.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        const unsigned char c = readMessageByte();
        if (i < 9)
            prefix.push_back(static_cast<char>(c));
        if (i == 9 && prefix != kPrefix) {
            VUMO_LOG(error) << "Received invalid json :" << prefix;
            discardMessageBytes(static_cast<std::uint64_t>(length) - 10);
            return errorReply(-1, "Received invalid json");
        }
        if (c == 0xFF) {
            VUMO_LOG(error) << "Received EOF when reading character " << i << " / " << length << " from std::cin";
            return errorReply(-1, "Unsupported json (EOF detected)");
        }
        if (i == 9 && length > kMaxMessageLength) {
            VUMO_LOG(error) << "Received a message length above " << kMaxMessageLength << " : " << length;
            discardMessageBytes(static_cast<std::uint64_t>(length) - 10);
            return errorReply(-1, "Received invalid json");
        }
        message.push_back(static_cast<char>(c));
    }
    VUMO_LOG(trace) << "Received a message from std::cin : " << message;

    json request;
    try {
        request = json::parse(message);
    } catch (const std::exception& e) {
        VUMO_LOG(error) << "Exception parsing json [" << exceptionText(e) << "]";
        return errorReply(-1, "Error during parsing json");
    }

    try {
        const std::string tabId = request["vumoTabId"].get<std::string>();
        monitor.setTabId(tabId);
        const std::string method = request["method"].get<std::string>();
        if (method == "tabClosed") {
            VUMO_LOG(trace) << "Received tabClosed from the extension. Closing vumo dialog. vumoTabId: " << tabId;
            monitor.tabClosed();
            return json{{"error_code", 0},
                        {"message", "tabClosed event tabId:[" + tabId + "]. Closing previous vumo for the same tab."}};
        }
    } catch (...) {
        VUMO_LOG(trace) << "This browser extension not upgraded. Will ignore the missing vumoTabId in the input.";
    }

    try {
        hideResponse = request.is_object() && request.contains("method") && request["method"].is_string() &&
                       request["method"].get<std::string>() == "decryptPin";
        return dispatch(request, monitor);
    } catch (const std::exception& e) {
        VUMO_LOG(error) << "Exception during dispatch [" << exceptionText(e) << "]";
    } catch (...) {
        VUMO_LOG(error) << "Exception during dispatch [Unknown exception]";
    }
    return errorReply(-1, "Unsupported json");
}

} // namespace

int runHost()
{
    initLogging("vumo");
    VUMO_LOG(trace) << "Log level : " << getLogLevel() << " Vumo.exe using " << "OpenSSL 3.0.7 1 Nov 2022";

    // Never destroyed: the tab monitor's thread reads it until the process ends.
    static CallerMonitor* monitor = new CallerMonitor();
    if (!isCallerSupported(*monitor)) {
        VUMO_LOG(error) << "*** Caller not supported ***";
        writeFramedReply(errorReply(-29, "Caller not supported"), false);
        return 0;
    }

    if (!wasLogFolderCleanedRecently())
        purgeLogFolder(14);

    bool hideResponse = false;
    const json reply = handleRequest(*monitor, hideResponse);
    writeFramedReply(reply, hideResponse);
    return 0;
}
