// "Version information" (dialog 134): the installed versions of the suite and its bank editions,
// the program's copyright, and the connected card readers.
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support_dialogs.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace quillbay {

/// One row of the reader list: reader name, card id, firmware id, firmware checksum, serial number.
struct ReaderRow {
    std::string reader, cardId, firmwareId, firmwareChecksum, serialNumber;
};
/// The connected readers; none when the list cannot be had.
using ReaderSource = std::function<std::optional<std::vector<ReaderRow>>()>;

/// The readers PC/SC knows with their card ids and, for the maker's PIN pads, the firmware id,
/// firmware checksum and serial number; none (traced) when the list cannot be had.
std::optional<std::vector<ReaderRow>> ConnectedReaders();

class CVersionInformation : public QDialog {
    Q_OBJECT
public:
    CVersionInformation(TextSource texts, const std::string& productCode, ReaderSource readers);
    QLabel* line(int id) const;
    QLabel* noReader = nullptr;  // 1107
    QTreeWidget* list = nullptr; // 1106
    QPushButton* ok = nullptr;

private:
    std::string text(int id, const char* fallback) const;
    TextSource m_texts;
    std::vector<std::pair<int, QLabel*>> m_lines;
};

} // namespace quillbay
