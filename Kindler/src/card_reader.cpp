/*
 * Finds the first reader that holds a supported card and tells whether PINs can be typed on it.
 * findZorvakCard() refreshes the reader list, asks the readers in turn for their card and examines
 * the first match with isReaderPinPad(); name and PIN pad flag are left in members. The steps open
 * their own PC/SC context in m_context and release it again, so none is open after a search, and a
 * caller that wants to connect has to call createContext() first.
 */
#include "card_reader.h"

#include <cstring>
#include <vector>

#include "config_unified.h"
#include "log.h"

using namespace win;

namespace zorvak {

namespace {

constexpr BYTE kFeatureVerifyPinDirect = 0x06;
constexpr BYTE kFeatureModifyPinDirect = 0x07;

} // namespace

CardReader::CardReader() : m_card(std::make_unique<ChipCard>()) {}

CardReader::~CardReader()
{
    releaseContext();
}

bool CardReader::createContext(const QString& prefix, DWORD scope)
{
    // m_context holds one context at a time: an earlier one is released first, and a failed call
    // leaves it at 0.
    releaseContext();
    LONG rc = SCardEstablishContext(scope, nullptr, nullptr, &m_context);
    if (rc != SCARD_S_SUCCESS) {
        log_write(2, LOG_CODE_CARD, "%s createContext() SCardEstablishContext returned 0x%0x",
                  prefix.toUtf8().constData(), static_cast<unsigned>(rc));
        releaseContext();
        return false;
    }
    return true;
}

void CardReader::releaseContext()
{
    if (m_context) {
        SCardReleaseContext(m_context);
    }
    // Zero marks the context as gone, so a second call, such as the destructor's, does not release
    // it twice.
    m_context = 0;
}

bool CardReader::updateReaderList()
{
    m_readers.clear();
    if (!createContext("CardReader::updateReaderList()", SCARD_SCOPE_SYSTEM)) {
        return false;
    }
    DWORD length = 0;
    // Without a buffer the call only reports the length needed; the second call fetches the names.
    LONG rc = SCardListReadersA(m_context, nullptr, nullptr, &length);
    if (rc != SCARD_S_SUCCESS) {
        releaseContext();
        log_write(2, LOG_CODE_CARD, "CardReader::updateReaderList SCardListReaders returned 0x%0x",
                  static_cast<unsigned>(rc));
        return false;
    }
    // The extra room takes in a list that has grown since the first call: a length of 40 gives 162
    // bytes.
    std::vector<char> buffer(static_cast<std::size_t>(length) * 4 + 2, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    rc = SCardListReadersA(m_context, nullptr, buffer.data(), &size);
    releaseContext();
    if (rc != SCARD_S_SUCCESS) {
        log_write(2, LOG_CODE_CARD, "CardReader::update ReaderListSCardListReaders returned 0x%0x",
                  static_cast<unsigned>(rc));
        return false;
    }
    // The names lie one behind the other, each closed by a zero byte, and an empty name ends the
    // list: "A\0B\0\0" gives A and B.
    for (const char* p = buffer.data(); *p; p += std::strlen(p) + 1) {
        m_readers << QString::fromUtf8(p);
        log_write(2, LOG_CODE_INFO, "CardReader::updateReaderList, found supported reader: %s", p);
    }
    return !m_readers.isEmpty();
}

bool CardReader::hasReaders()
{
    // The result can be ignored, because a failed update leaves the list empty.
    updateReaderList();
    return !m_readers.isEmpty();
}

bool CardReader::isZorvakCardInReader(const QByteArray& reader, DWORD timeoutMs)
{
    const char* prefix = "CardReader::isZorvakCardInReader ";
    if (!createContext(prefix, SCARD_SCOPE_SYSTEM)) {
        return false;
    }
    SCARD_READERSTATEA state{};
    state.szReader = reader.constData();
    // UNAWARE asks for the present state, so the call answers without waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rc = SCardGetStatusChangeA(m_context, timeoutMs, &state, 1);
    releaseContext();
    if (rc != SCARD_S_SUCCESS) {
        log_write(2, LOG_CODE_CARD, "%sSCardGetStatusChange() for reader %s returned 0x%0x", prefix,
                  reader.constData(), static_cast<unsigned>(rc));
        return false;
    }
    if (state.dwEventState & SCARD_STATE_PRESENT) {
        // Only the full ATR of the maker's card counts: a shorter ATR that begins like it is
        // another card.
        if (state.cbAtr == sizeof ATR_CARDOS_V53 && std::memcmp(state.rgbAtr, ATR_CARDOS_V53, state.cbAtr) == 0) {
            return true;
        }
        log_write(2, LOG_CODE_CARD, "%sthe card in reader %s is not supported.", prefix, reader.constData());
        return false;
    }
    log_write(2, LOG_CODE_INFO, "%sSCardGetStatusChange(), no cards in this reader %s", prefix, reader.constData());
    return false;
}

int CardReader::isReaderPinPad(const QString& reader)
{
    const char* prefix = "CardReader::isReaderPinPad ";
    createContext(prefix, SCARD_SCOPE_SYSTEM);
    if (!createContext(prefix, SCARD_SCOPE_SYSTEM)) {
        return -1;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Direct mode with no protocol addresses the reader itself; Connect() falls back to shared
    // mode when it is refused.
    if (!m_card->Connect(m_context, reader, SCARD_SHARE_DIRECT, 0, &card, &protocol)) {
        releaseContext();
        return -1;
    }
    BYTE out[256];
    DWORD returned = 0;
    LONG rc = SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &returned);
    SCardDisconnect(card, SCARD_UNPOWER_CARD);
    releaseContext();
    // A reader that was reached but gives no feature list counts as plain; -1 is kept for one that
    // could not be reached.
    if (rc != SCARD_S_SUCCESS) {
        log_write(2, LOG_CODE_CARD, "%sSCardControl , returned 0x%0x", prefix, static_cast<unsigned>(rc));
        return 0;
    }
    bool verify = false;
    bool modify = false;
    // An entry takes six bytes and starts with its feature tag; an incomplete one at the end is
    // left out. Twelve bytes with the tags 0x06 and 0x07 give 1, and 0x06 alone gives 0, because
    // the PIN must be both verified and changed at the reader.
    for (DWORD at = 0; at + 6 <= returned; at += 6) {
        verify = verify || out[at] == kFeatureVerifyPinDirect;
        modify = modify || out[at] == kFeatureModifyPinDirect;
    }
    return verify && modify ? 1 : 0;
}

bool CardReader::findZorvakCard()
{
    m_readerName.clear();
    m_pinPad = false;
    updateReaderList();
    for (const QString& reader : m_readers) {
        // 10000 ms apply unless the setting supplies another value.
        int timeout = 10000;
        ConfigUnified::instance().tryGetInt("CardPresentTimeout", timeout);
        if (!isZorvakCardInReader(reader.toUtf8(), static_cast<DWORD>(timeout))) {
            continue;
        }
        m_readerName = reader;
        int pinPad = isReaderPinPad(reader);
        // The search ends here without trying further readers, and readerName() still names this
        // one.
        if (pinPad < 0) {
            return false;
        }
        m_pinPad = pinPad == 1;
        return true;
    }
    return false;
}

} // namespace zorvak
