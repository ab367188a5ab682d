// The wizard's reader layer: the process's PC/SC context, the reader list, the search for the
// reader that holds the maker's card, and whether that reader is a PIN pad.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

#include "chip_card.h"

namespace zorvak {

class CardReader {
public:
    CardReader();
    ~CardReader();
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    bool createContext(const QString& prefix, win::DWORD scope);
    void releaseContext();
    bool updateReaderList();
    bool hasReaders();
    /// True when the reader holds a card whose ATR is exactly the maker's 19-byte ATR.
    bool isZorvakCardInReader(const QByteArray& reader, win::DWORD timeoutMs);
    /// 1 PIN pad (verify and modify features), 0 plain, -1 not examined.
    int isReaderPinPad(const QString& reader);
    bool findZorvakCard();

    QString readerName() const { return m_readerName; }
    bool isPinPad() const { return m_pinPad; }
    QStringList readers() const { return m_readers; }
    ChipCard& card() { return *m_card; }
    win::SCARDCONTEXT context() const { return m_context; }

private:
    QStringList m_readers;
    QString m_readerName;
    bool m_pinPad = false;
    std::unique_ptr<ChipCard> m_card;
    win::SCARDCONTEXT m_context = 0;
};

} // namespace zorvak
