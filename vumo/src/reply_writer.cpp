/*
 * Turns a JSON reply into compact text, puts its byte length in front and pushes the result to a
 * descriptor until nothing is left. A caller first wins claim() on the gate and then calls
 * write(), which does the framing itself and so must be given unframed text.
 */
#include "reply_writer.h"

#include <unistd.h>

#include <cerrno>

std::string serializeReply(const nlohmann::json& reply)
{
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string replyLogText(const nlohmann::json& reply, bool hideResponse)
{
    if (hideResponse && reply.is_object() && reply.contains("response")) {
        nlohmann::json shown = reply;
        shown.erase("response");
        return serializeReply(shown);
    }
    return serializeReply(reply);
}

std::string frameText(const std::string& text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string framed;
    framed.reserve(text.size() + 4);
    // A text of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        framed.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    framed += text;
    return framed;
}

bool ReplyGate::write(const std::string& text)
{
    const std::string framed = frameText(text);
    std::size_t done = 0;
    while (done < framed.size()) {
        // The descriptor may take just a part of the frame, so the next round continues at the
        // first unsent byte; an interrupted call is repeated.
        ssize_t n = ::write(m_fd, framed.data() + done, framed.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ReplyGate& standardOutputGate()
{
    // Never destroyed: the waiting thread may still use it while the process ends.
    static ReplyGate* gate = new ReplyGate(STDOUT_FILENO);
    return *gate;
}
