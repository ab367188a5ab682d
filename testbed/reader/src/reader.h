// One emulated reader as the driver sees it: its control folder, the card inserted, the
// PIN pad and the vendor escape commands.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "testbed/card/card.h"

namespace testbed::reader {

using card::Bytes;

class Reader {
public:
    explicit Reader(std::filesystem::path dir);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Reads the reader's make-up and marks the channel open; false when the folder is missing.
    bool open();
    void close();

    /// Follows the card file: loads a newly inserted card, drops a removed one.
    bool cardPresent();
    /// True while the reader's control folder says it is unplugged.
    bool unplugged() const;
    std::optional<Bytes> powerUp(); // nullopt: no card or mute card
    void powerDown();
    Bytes atr();
    void setProtocol(card::Protocol protocol);

    enum class Status { Ok, NoCard, Mute, NotSupported, Error, BufferTooSmall };
    Status transmit(std::span<const std::uint8_t> apdu, card::Protocol protocol, Bytes& response);
    Status control(std::uint32_t code, std::span<const std::uint8_t> in, Bytes& out);

    /// Blocks until the card file may have changed, stop() is called or the time-out passes.
    void waitForChange(int timeoutMs);
    void stop();

private:
    /// `entry` is what was typed on the keypad for this structure (already taken off the queue).
    Status verifyPinDirect(std::span<const std::uint8_t> in, const std::string& entry, Bytes& out);
    Status modifyPinDirect(std::span<const std::uint8_t> in, const std::string& entry, Bytes& out);
    Status escape(std::span<const std::uint8_t> in, Bytes& out);
    std::string takeKeypadEntry();
    void waitForKeypadEntry(int seconds);
    void event(const std::string& line);
    std::string cardFileTarget() const;

    std::filesystem::path m_dir;
    std::mutex m_mutex;
    std::string m_name;
    bool m_pinPad = false;
    bool m_makerEscapes = false;
    std::string m_firmware = "ZO01";
    std::string m_serial = "ZUZ0000001";
    Bytes m_checksum = {0x1A, 0x2B, 0x3C, 0x4D};
    std::optional<std::string> m_featureList; // exact feature-request answer (hex), or "refuse"

    std::string m_cardPath;
    std::unique_ptr<card::Card> m_card;
    Bytes m_atr;
    card::Protocol m_protocol = card::Protocol::T1;

    int m_inotify = -1;
    int m_stopFd = -1;
};

} // namespace testbed::reader
