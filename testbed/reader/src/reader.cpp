/*
 * Emulates a smart card reader whose whole outside world is a folder of small files. The card file
 * decides which profile is loaded, the keypad file supplies typed PINs, and what happens is
 * appended to the events file. A reader is opened first, then asked for card presence, which loads
 * the card that power-up, transmit and the PIN commands work on. One mutex guards the card, its
 * ATR and the protocol; the two waits, for a card change and for a keypad entry, run without it so
 * that other calls can go on.
 */
#include "reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/reader/control.h"

namespace testbed::reader {

namespace {

// A file that is missing or can't be opened reads as empty text, which the callers treat like an
// absent file.
std::string readSmallFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lets a file written with a trailing newline still give a usable path. Line breaks are removed at
// the end only; at the front just spaces and tabs go.
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

Bytes statusOnly(std::uint8_t sw1, std::uint8_t sw2)
{
    return {sw1, sw2};
}

// Overwrites before clearing, because clear() only resets the length and leaves the PIN's
// characters in the buffer.
void wipe(std::string& s)
{
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// Least significant byte first: 0D 00 00 00 gives 13. The caller must have checked that four bytes
// exist from at onwards.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16
        | std::uint32_t(b[at + 3]) << 24;
}

/// Puts an ASCII PIN into the command template as bmFormatString asks; false when the
/// format is one this reader does not do or the PIN does not fit.
bool insertPin(Bytes& apdu, std::uint8_t format, std::size_t blockSize, std::size_t offset, const std::string& pin)
{
    // The low two bits must be 2 (ASCII) and bit 2, right justification, must be clear. 0x82
    // passes: 0x82 & 3 is 2 and 0x82 & 4 is 0.
    if ((format & 0x03) != 0x02 || (format & 0x04) != 0)
        return false; // ASCII, left-justified only
    // Bits 3 to 6 hold the PIN's position in the data; the mask drops bit 7. For 0x82 the shift
    // gives 16 and the mask 0; for 0x8A it gives 17 and then 1.
    const std::size_t position = (format >> 3) & 0x0F;
    // The 5 skips the command header CLA, INS, P1, P2 and Lc, so offset and position count from
    // the first data byte.
    const std::size_t start = 5 + offset + position;
    // The template is never made longer: the PIN overwrites bytes already there, and filler after
    // it stays, so Lc remains valid.
    if (pin.size() > blockSize || start + pin.size() > apdu.size())
        return false;
    std::copy(pin.begin(), pin.end(), apdu.begin() + long(start));
    return true;
}

} // namespace

Reader::Reader(std::filesystem::path dir) : m_dir(std::move(dir)) {}

Reader::~Reader()
{
    close();
}

bool Reader::open()
{
    // With an error code the folder check reports a failure as false instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(m_dir, ec) || unplugged())
        return false;
    try {
        const std::string text = readSmallFile(m_dir / ReaderFile);
        // No reader.json, or an empty one, isn't an error: the reader keeps its default make-up.
        // Malformed JSON makes open() fail before any descriptor is created.
        if (!text.empty()) {
            auto j = nlohmann::json::parse(text);
            m_name = j.value("name", std::string());
            m_pinPad = j.value("pinPad", false);
            m_makerEscapes = j.value("makerEscapes", false);
            m_firmware = j.value("firmware", m_firmware);
            m_serial = j.value("serial", m_serial);
            if (j.contains("featureList") && j["featureList"].is_string())
                m_featureList = j["featureList"].get<std::string>();
            if (j.contains("checksum"))
                m_checksum = card::fromHex(j["checksum"].get<std::string>());
        }
    } catch (const std::exception& e) {
        std::cerr << "testbed reader " << m_dir << ": bad reader.json: " << e.what() << "\n";
        return false;
    }
    // The folder is watched, not the card file, which may not exist yet and may be replaced by a
    // rename. Non-blocking mode matters, as waitForChange() reads until nothing is left. A failure
    // here isn't fatal: the wait then falls back to short sleeps.
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify >= 0)
        inotify_add_watch(m_inotify, m_dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
    m_stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Written last, so its presence tells the world that the reader has finished opening; close()
    // removes it.
    std::ofstream(m_dir / ChannelFile) << "open\n";
    return true;
}

// Can run twice, as it does when the destructor follows an explicit close: descriptors are set to
// -1 once closed, and removing an absent channel file is ignored. The card goes without a
// "card-removed" line.
void Reader::close()
{
    std::lock_guard lock(m_mutex);
    if (m_inotify >= 0) {
        ::close(m_inotify);
        m_inotify = -1;
    }
    if (m_stopFd >= 0) {
        ::close(m_stopFd);
        m_stopFd = -1;
    }
    m_card.reset();
    std::error_code ec;
    std::filesystem::remove(m_dir / ChannelFile, ec);
}

std::string Reader::cardFileTarget() const
{
    return trim(readSmallFile(m_dir / CardFile));
}

bool Reader::unplugged() const
{
    std::error_code ec;
    return std::filesystem::exists(m_dir / UnpluggedFile, ec);
}

// Brings the loaded card in line with the card file, so it is an action as much as a question. An
// empty file drops the card, a new path loads that profile, and an unchanged path keeps the card
// with its state. Going straight from one path to another logs "card-inserted" with no
// "card-removed" before it.
bool Reader::cardPresent()
{
    std::lock_guard lock(m_mutex);
    const std::string target = cardFileTarget();
    if (target.empty()) {
        // Logged only if a card was loaded, so repeated polls of an empty reader don't repeat the
        // line.
        if (m_card)
            event("card-removed");
        m_card.reset();
        m_cardPath.clear();
        m_atr.clear();
        return false;
    }
    if (!m_card || target != m_cardPath) {
        try {
            auto profile = card::loadProfile(target);
            const std::filesystem::path path = target;
            // The card saves its profile through this callback. The path is captured by value,
            // since the callback outlives this call and must keep writing to its own card's file.
            // A failed save is only logged, so the exception doesn't break the card operation that
            // caused it.
            m_card = std::make_unique<card::Card>(std::move(profile), [path](const card::CardProfile& p) {
                try {
                    card::saveProfile(p, path);
                } catch (const std::exception& e) {
                    std::cerr << "testbed reader: " << e.what() << "\n";
                }
            });
            m_cardPath = target;
            // A freshly inserted card has no ATR until it is powered up.
            m_atr.clear();
            event("card-inserted");
        } catch (const std::exception& e) {
            std::cerr << "testbed reader " << m_dir << ": " << e.what() << "\n";
            // A profile that won't load counts as no card. As m_card stays empty, the next call
            // tries the file again, so a corrected profile is picked up without changing the path.
            m_card.reset();
            m_cardPath.clear();
            return false;
        }
    }
    return true;
}

std::optional<Bytes> Reader::powerUp()
{
    std::lock_guard lock(m_mutex);
    if (!m_card)
        return std::nullopt;
    auto atr = m_card->powerUp();
    event("power-up");
    // A card that stays silent leaves an empty ATR here while the caller gets nullopt; "power-up"
    // is logged in both cases.
    m_atr = atr ? *atr : Bytes{};
    return atr;
}

void Reader::setProtocol(card::Protocol protocol)
{
    std::lock_guard lock(m_mutex);
    m_protocol = protocol;
}

void Reader::powerDown()
{
    std::lock_guard lock(m_mutex);
    if (m_card)
        m_card->powerDown();
    m_atr.clear();
    event("power-down");
}

Bytes Reader::atr()
{
    std::lock_guard lock(m_mutex);
    return m_atr;
}

Reader::Status Reader::transmit(std::span<const std::uint8_t> apdu, card::Protocol protocol, Bytes& response)
{
    std::lock_guard lock(m_mutex);
    if (!m_card)
        return Status::NoCard;
    // Remembered because the PIN pad commands carry no protocol of their own and reuse the latest
    // one.
    m_protocol = protocol;
    response = m_card->transmit(apdu, protocol);
    // An empty response stands for a card that didn't answer, which the driver reports as a
    // time-out.
    return response.empty() ? Status::Mute : Status::Ok;
}

Reader::Status Reader::control(std::uint32_t code, std::span<const std::uint8_t> in, Bytes& out)
{
    // Without a PIN pad the two PIN codes fall through to NotSupported at the end, and no keypad
    // entry is consumed.
    const bool pinEntry = m_pinPad && (code == VerifyPinDirectCode || code == ModifyPinDirectCode);
    if (pinEntry && !in.empty()) {
        // Like a real PIN pad, wait for the user's entry (up to bTimerOut seconds, 30 when
        // it is 0), without holding the reader: the card may go meanwhile. The event tells a
        // test that the PIN pad now asks for the PIN.
        event("pin-entry-awaited");
        waitForKeypadEntry(in[0] == 0 ? 30 : in[0]);
    }
    // Taken only after the wait, so the card may have changed by now; the PIN methods therefore
    // check m_card themselves.
    std::lock_guard lock(m_mutex);
    out.clear();
    if (pinEntry) {
        // What was typed for this structure is used up by it, whether the reader takes the
        // structure or refuses it: a PIN left queued would go to the next operation.
        std::string entry = takeKeypadEntry();
        const Status status =
            code == VerifyPinDirectCode ? verifyPinDirect(in, entry, out) : modifyPinDirect(in, entry, out);
        wipe(entry);
        return status;
    }
    if (code == FeatureRequestCode) {
        // A configured list replaces the computed one entirely, even on a reader without a PIN
        // pad.
        if (m_featureList) {
            if (*m_featureList == "refuse")
                return Status::NotSupported;
            out = card::fromHex(*m_featureList);
            return Status::Ok;
        }
        if (m_pinPad) {
            // Each feature is a tag, the length 4 and the control code, most significant byte
            // first. VerifyPinDirectCode is 0x42000000 + 3406, so its entry is 06 04 42 00 0D 4E.
            // A reader without a PIN pad answers Ok with an empty list.
            for (auto [tag, value] : {std::pair{FeatureVerifyPinDirect, VerifyPinDirectCode},
                                      std::pair{FeatureModifyPinDirect, ModifyPinDirectCode}}) {
                out.push_back(tag);
                out.push_back(4);
                for (int shift = 24; shift >= 0; shift -= 8)
                    out.push_back(std::uint8_t(value >> shift));
            }
        }
        return Status::Ok;
    }
    if (code == EscapeCode)
        return escape(in, out);
    return Status::NotSupported;
}

// Beep and clear-display work on any PIN pad and answer with no data; the identity requests need
// m_makerEscapes too. An unknown request is NotSupported without that flag and Error with it.
Reader::Status Reader::escape(std::span<const std::uint8_t> in, Bytes& out)
{
    if (!m_pinPad || in.empty())
        return Status::NotSupported;
    switch (in[0]) {
    case 0x08:
        event("beep");
        return Status::Ok;
    case 0x02:
        event("clear-display");
        return Status::Ok;
    default:
        break;
    }
    if (!m_makerEscapes)
        return Status::NotSupported;
    switch (in[0]) {
    case 0x03: // firmware identity: 81 04 and the firmware text
        out = {0x81, 0x04};
        out.insert(out.end(), m_firmware.begin(), m_firmware.end());
        return Status::Ok;
    case 0x09: // serial number: five header bytes and the serial text
        out = {0x00, 0x00, 0x00, 0x00, 0x00};
        out.insert(out.end(), m_serial.begin(), m_serial.end());
        return Status::Ok;
    case 0x05: // firmware checksum
        out = {0x00, 0x00};
        out.insert(out.end(), m_checksum.begin(), m_checksum.end());
        return Status::Ok;
    default:
        return Status::Error;
    }
}

// Only looks; the entry stays in the file for takeKeypadEntry(). The file is read before the clock
// is checked, so an entry queued in advance ends the wait at once. Otherwise it looks again every
// 20 ms until the deadline.
void Reader::waitForKeypadEntry(int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::string text = readSmallFile(m_dir / KeypadFile);
        const bool typed = !trim(text).empty();
        wipe(text);
        if (typed || std::chrono::steady_clock::now() >= deadline)
            return;
        ::poll(nullptr, 0, 20);
    }
}

// Removes and returns the first non-blank line, dropping blank lines before it. With a blank line,
// "pin 1234" and "cancel" in the file, it returns "pin 1234" and leaves "cancel". With nothing
// queued it returns an empty string, which the PIN methods treat as a time-out.
std::string Reader::takeKeypadEntry()
{
    const std::filesystem::path path = m_dir / KeypadFile;
    std::string text = readSmallFile(path);
    std::istringstream in(text);
    std::string line, first, rest;
    bool taken = false;
    while (std::getline(in, line)) {
        if (!taken && !trim(line).empty()) {
            first = trim(line);
            taken = true;
        } else if (taken) {
            rest += line + "\n";
        }
    }
    wipe(text);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << rest;
    }
    std::error_code ec;
    // The remainder is written beside the file and renamed over it, so anyone reading the keypad
    // sees the old or the new content, never half of it.
    std::filesystem::rename(tmp, path, ec);
    wipe(rest);
    return first;
}

// Called both with and without m_mutex held, so it must not lock it. Each line is one write to a
// file opened for appending, which keeps lines from different threads whole. Failures are ignored:
// a lost event doesn't fail the reader operation.
void Reader::event(const std::string& line)
{
    const std::string text = line + "\n";
    int fd = ::open((m_dir / EventsFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Runs with m_mutex held by control(). A malformed structure or a missing card is a Status;
// whatever happens at the keypad is instead a status word in out with Status::Ok, as a real PIN
// pad would answer.
Reader::Status Reader::verifyPinDirect(std::span<const std::uint8_t> in, const std::string& entry, Bytes& out)
{
    // PIN_VERIFY_STRUCTURE: bTimerOut, bTimerOut2, bmFormatString, bmPINBlockString,
    // bmPINLengthFormat, wPINMaxExtraDigit, bEntryValidationCondition, bNumberMessage,
    // wLangId, bMsgIndex, bTeoPrologue[3], ulDataLength, abData.
    if (in.size() < 19)
        return Status::Error;
    // The fixed part is 19 bytes, with the length in its last four. A template of 13 bytes needs
    // exactly 32 in total. Less than 5 couldn't hold a command header. The cast to size_t does the
    // addition at that width, not in 32 bits.
    const std::uint32_t dataLength = le32(in, 15);
    if (in.size() != 19 + std::size_t(dataLength) || dataLength < 5)
        return Status::Error;
    if (!m_card)
        return Status::NoCard;
    const std::uint8_t format = in[2];
    const std::size_t blockSize = in[3] & 0x0F;
    // The two-byte limit is stored low byte first, maximum then minimum: 08 04 means at most 8
    // digits and at least 4.
    const std::size_t maxDigits = in[5];
    const std::size_t minDigits = in[6];
    Bytes apdu(in.begin() + 19, in.end());

    auto w = words(entry);
    if (w.empty() || w[0] == "timeout") {
        out = statusOnly(0x64, 0x00);
    } else if (w[0] == "cancel") {
        out = statusOnly(0x64, 0x01);
    } else if (w[0] != "pin" || w.size() < 2) {
        // An entry that isn't understood, or "pin" without digits, is answered like a time-out and
        // never reaches the card.
        out = statusOnly(0x64, 0x00);
    } else if (w[1].size() < minDigits || w[1].size() > maxDigits) {
        out = statusOnly(0x64, 0x03);
    } else if (!insertPin(apdu, format, blockSize, 0, w[1])) {
        out = statusOnly(0x6B, 0x80);
    } else {
        out = m_card->transmit(apdu, m_protocol);
    }
    // The typed PIN was copied into the words and the template, so both are overwritten; control()
    // wipes the entry itself.
    for (auto& s : w)
        wipe(s);
    std::fill(apdu.begin(), apdu.end(), 0);
    if (out.empty())
        return Status::Mute;
    // Logs just the last two bytes, the status word, so no PIN or response data gets into the
    // events file.
    event("verify-pin-direct " + card::toHex(std::span(out).last(2)));
    return Status::Ok;
}

// Follows verifyPinDirect(), but may put two PINs into one template. Nothing is sent to the card
// unless every check on both PINs has passed.
Reader::Status Reader::modifyPinDirect(std::span<const std::uint8_t> in, const std::string& entry, Bytes& out)
{
    // PIN_MODIFY_STRUCTURE: bTimerOut, bTimerOut2, bmFormatString, bmPINBlockString,
    // bmPINLengthFormat, bInsertionOffsetOld, bInsertionOffsetNew, wPINMaxExtraDigit,
    // bConfirmPIN, bEntryValidationCondition, bNumberMessage, wLangId, bMsgIndex1..3,
    // bTeoPrologue[3], ulDataLength, abData.
    if (in.size() < 24)
        return Status::Error;
    // The fixed part is 24 bytes here, with the length at 20 to 23.
    const std::uint32_t dataLength = le32(in, 20);
    if (in.size() != 24 + std::size_t(dataLength) || dataLength < 5)
        return Status::Error;
    if (!m_card)
        return Status::NoCard;
    const std::uint8_t format = in[2];
    const std::size_t blockSize = in[3] & 0x0F;
    // Both offsets count from the first data byte. With 0 and 8 and a format position of 0, the
    // current PIN starts at byte 5 of the command and the new one at byte 13.
    const std::size_t offsetOld = in[5];
    const std::size_t offsetNew = in[6];
    const std::size_t maxDigits = in[7];
    const std::size_t minDigits = in[8];
    // Bit 1 asks for the current PIN and bit 0 for the confirmation. With 3, the full entry is
    // "pin 1234 5678 5678"; with 1 it is "pin 5678 5678".
    const bool askCurrent = (in[9] & 0x02) != 0;
    const bool askConfirm = (in[9] & 0x01) != 0;
    Bytes apdu(in.begin() + 24, in.end());

    auto w = words(entry);
    if (w.empty() || w[0] == "timeout") {
        out = statusOnly(0x64, 0x00);
    } else if (w[0] == "cancel") {
        out = statusOnly(0x64, 0x01);
    } else if (w[0] != "pin" || w.size() < 2u + (askCurrent ? 1u : 0u)) {
        out = statusOnly(0x64, 0x00);
    } else {
        // Skips the word "pin" and walks on in the order of asking. The word count checked above
        // covers the current and new PIN, so only the confirmation may be missing.
        std::size_t i = 1;
        std::string current = askCurrent ? w[i++] : std::string();
        std::string fresh = w[i++];
        std::string confirm = i < w.size() ? w[i] : fresh;
        auto lengthOk = [&](const std::string& p) { return p.size() >= minDigits && p.size() <= maxDigits; };
        // The order decides which answer wins: a wrong length gives 64 03 even if the confirmation
        // differs too, and a mismatch gives 64 02 before the template is touched.
        if ((askCurrent && !lengthOk(current)) || !lengthOk(fresh))
            out = statusOnly(0x64, 0x03);
        else if (askConfirm && confirm != fresh)
            out = statusOnly(0x64, 0x02);
        else if ((askCurrent && !insertPin(apdu, format, blockSize, offsetOld, current))
                 || !insertPin(apdu, format, blockSize, offsetNew, fresh))
            out = statusOnly(0x6B, 0x80);
        else
            out = m_card->transmit(apdu, m_protocol);
        wipe(current);
        wipe(fresh);
        wipe(confirm);
    }
    for (auto& s : w)
        wipe(s);
    std::fill(apdu.begin(), apdu.end(), 0);
    if (out.empty())
        return Status::Mute;
    event("modify-pin-direct " + card::toHex(std::span(out).last(2)));
    return Status::Ok;
}

// Returns when the card file changes, stop() is called or the time is up, without saying which;
// the caller has to ask cardPresent() again.
void Reader::waitForChange(int timeoutMs)
{
    int inotifyFd, stopFd;
    {
        // Only the descriptors are read under the lock. Holding it while sleeping would block
        // every card command, and stop() couldn't get in to end the wait.
        std::lock_guard lock(m_mutex);
        inotifyFd = m_inotify;
        stopFd = m_stopFd;
    }
    if (timeoutMs < 0 || timeoutMs > 60000)
        timeoutMs = 60000;
    // Without both descriptors no change can be noticed, so it sleeps at most 200 ms and leaves it
    // to the caller to look again.
    if (inotifyFd < 0 || stopFd < 0) {
        ::poll(nullptr, 0, std::min(timeoutMs, 200));
        return;
    }
    // Fixed once, so wake-ups for other files in the folder don't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, int(left.count()));
        if (n < 0 && errno != EINTR)
            return;
        // A time-out or an interrupted poll goes back to the deadline check, which ends the loop
        // or waits for the time left.
        if (n <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            // Reading resets the counter; otherwise the descriptor would stay readable and the
            // next wait would end at once.
            [[maybe_unused]] ssize_t r = ::read(stopFd, &v, sizeof v);
            return;
        }
        bool cardChanged = false;
        alignas(inotify_event) char buf[4096];
        ssize_t len;
        // Empties the whole queue, so old notices don't wake the next poll. Other names are passed
        // over, since the driver's own writes to the events and keypad files show up here too.
        while ((len = ::read(inotifyFd, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->len > 0 && std::strcmp(ev->name, CardFile) == 0)
                    cardChanged = true;
                // Records vary in length: the header is followed by ev->len bytes of padded name.
                at += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
        if (cardChanged)
            return;
    }
}

// The signal is kept in the eventfd's counter, so if nobody is waiting yet, the next
// waitForChange() with time left returns at once. After close() this does nothing.
void Reader::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
    }
}

} // namespace testbed::reader
