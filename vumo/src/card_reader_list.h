// A snapshot of the machine's smart-card readers: per reader its name, whether it is the maker's
// PIN-pad reader, the kind of card it holds and, for the maker's cards, the card id, the
// PIN-changed flag and the card version, read from the card's public files without a PIN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win/winscard.h"

/// Card types of a reader record.
enum ReaderCardType : std::int32_t {
    kNoCard = 0,
    kCardOs = 1,
    kCardOs68k = 2,
    kCardOsV53 = 3,
    kEidCard = 4,
    kUnknownCard = 5,
    kCardError = 6,
};

class CardReaderInfo {
public:
    CardReaderInfo(std::string readerName, bool zorvakReader, std::int32_t cardType, std::string cardId,
                   bool pinChanged, std::int32_t scVersion);
    const std::string& getReaderName() const { return m_readerName; }
    bool isZorvakReader() const { return m_zorvakReader; }
    std::int32_t getCardType() const { return m_cardType; }
    const std::string& getCardId() const { return m_cardId; }
    bool isCardPinChanged() const { return m_pinChanged; }
    std::int32_t getScVersion() const { return m_scVersion; }

private:
    std::string m_readerName;
    bool m_zorvakReader;
    std::int32_t m_cardType;
    std::string m_cardId;
    bool m_pinChanged;
    std::int32_t m_scVersion;
};

/// The maker card's unprotected data: the first 66 bytes of the FPB EF.
inline constexpr std::size_t kCardDataSize = 66;

class CardReaderList {
public:
    /// Builds the snapshot; VumoException -666 when PC/SC fails otherwise than with "no service"
    /// or "no readers".
    CardReaderList();
    ~CardReaderList();
    CardReaderList(const CardReaderList&) = delete;
    CardReaderList& operator=(const CardReaderList&) = delete;

    const std::vector<CardReaderInfo*>& getReaders() const { return m_readers; }

    CardReaderInfo* probeReader(win::SCARDCONTEXT context, const std::string& readerName);
    /// 0, a PC/SC status or -666; `cardData` receives kCardDataSize bytes.
    win::LONG getCardNotPinProtData(win::SCARDCONTEXT context, const std::string& readerName,
                                    unsigned char* cardData, std::int32_t& cardVersion);
    win::LONG beginTransaction(win::SCARDHANDLE card, win::DWORD& protocol);
    win::LONG cardTransmit(win::SCARDHANDLE card, win::DWORD& protocol, const unsigned char* command,
                           win::DWORD commandLength, unsigned char* answer, win::DWORD& answerLength);
    win::LONG transmitApdu(win::SCARDHANDLE card, win::DWORD protocol, const unsigned char* command,
                           win::DWORD commandLength, unsigned char* answer, win::DWORD& answerLength);

    /// The wait after each disconnect in milliseconds (grows by 100 per CardOS V5.3 card met).
    std::int32_t settleDelay() const { return m_settleDelay; }

private:
    void settle() const;
    /// Reconnects (leaving the card) after another program reset it; counts the reconnect.
    win::LONG reconnectAfterReset(win::SCARDHANDLE card, win::DWORD& protocol);
    win::LONG readCardData(win::SCARDHANDLE card, win::DWORD& protocol, unsigned char* cardData,
                           std::int32_t& cardVersion, bool& cardWasReset);

    std::vector<CardReaderInfo*> m_readers;
    std::int32_t m_settleDelay = 0;
    std::uint32_t m_resets = 0; // reconnects after a card reset during the current read
};
