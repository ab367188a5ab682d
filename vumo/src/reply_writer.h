// Framed replies on standard output: a 4-byte little-endian length and the compact JSON text.
// At most one reply leaves a run, whichever thread (the main routine or the tab monitor's
// waiting thread) gets there first.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

/// The compact text of a reply: no blanks, members in key order, non-ASCII characters as they
/// are; bytes that are not valid UTF-8 are replaced (U+FFFD) so that a reply is always written.
std::string serializeReply(const nlohmann::json& reply);
/// The reply as the log shows it: without its "response" when that must not be logged (the
/// PIN that "decryptPin" answers).
std::string replyLogText(const nlohmann::json& reply, bool hideResponse);
/// The length bytes (least significant first) followed by the text.
std::string frameText(const std::string& text);

/// One reply per run on one descriptor.
class ReplyGate {
public:
    explicit ReplyGate(int fd) : m_fd(fd) {}
    /// True for the one caller that may write the reply.
    bool claim() { return !m_claimed.exchange(true); }
    bool claimed() const { return m_claimed.load(); }
    /// Writes the framed text (the caller has claimed the gate). False when the write failed.
    bool write(const std::string& text);

private:
    int m_fd;
    std::atomic<bool> m_claimed{false};
};

/// The gate of standard output.
ReplyGate& standardOutputGate();
