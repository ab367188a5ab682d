#include "version_information.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "action_grid.h"
#include "smart_card_access.h"
#include "version_lines.h"
#include "zorvak/trace.h"

namespace quillbay {

// No value means the reader list itself could not be read; an empty vector means there are no
// readers. Trouble with a single reader is traced and does not stop the others.
std::optional<std::vector<ReaderRow>> ConnectedReaders()
{
    SmartCardAccess cards;
    std::vector<std::string> names;
    std::string detail;
    if (!cards.getCardReaderList(names, detail)) {
        TraceError(("CVersionInformation::getCardReaderList failed. error details: " + detail).c_str());
        return std::nullopt;
    }
    std::vector<ReaderRow> rows;
    for (const std::string& name : names) {
        ReaderRow row{name, "", "", "", ""};
        unsigned char present = 0, notPinPad = 0, makerFirmware = 0;
        std::string firmwareId, checksum, serial;
        // Cleared before the call so that a traced message doesn't carry text from an earlier
        // reader.
        detail.clear();
        if (!cards.isACardPresent(name, present, notPinPad, makerFirmware, firmwareId, checksum, serial, detail)) {
            TraceError(("CVersionInformation::isACardPresent failed. error details: " + detail).c_str());
            // The reader stays in the list with its name alone, the other columns blank.
            rows.push_back(std::move(row));
            continue;
        }
        if (present) {
            // cardType() takes no reader name, so it is asked right after isACardPresent, before
            // the loop moves to the next reader.
            if (cards.cardType() == 0 || cards.cardType() == 1) {
                row.cardId = "None";
            } else {
                detail.clear();
                if (!cards.getPublicCID(name, row.cardId, detail)) {
                    TraceError(("CVersionInformation::getPublicCID failed. error details: " + detail).c_str());
                    // Replaces anything the failed call may have left in the cell.
                    row.cardId = "Unkwown";
                }
            }
        }
        // Without this flag the three firmware columns stay blank, even if the call filled the
        // strings.
        if (makerFirmware) {
            row.firmwareId = firmwareId;
            row.firmwareChecksum = checksum;
            row.serialNumber = serial;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

CVersionInformation::CVersionInformation(TextSource texts, const std::string& productCode, ReaderSource readers)
    : m_texts(std::move(texts))
{
    TraceWrite("Starting Version");
    QString title = QString::fromStdString(text(1001, "Version information %s"));
    // This title stands for the product codes KRN and WQZ; for others it is replaced further down.
    title.replace("%s", QString::fromStdString(ProductVersionOf(productCode, 0)));
    auto* layout = new QVBoxLayout(this);

    struct Row {
        const char* value;
        const char* name;
        const char* build;
    };
    static const Row rows[] = {{"Setup version", "Zorvak", "Build number"},
                               {"Setup version Harnik", "Harnik", "Build number Harnik"},
                               {"VOSK Setup version", "VOSK", "VOSK Build number"},
                               {"Setup version GRESK", "PELLOR", "Build number GRESK"}};
    // Ids go to the lines shown, not to fixed products: `next` advances only when a line is added.
    // If the first product is missing and the second present, the second gets 1008. There must be
    // at least as many ids as rows.
    const int controls[] = {1008, 1012, 1013, 1014};
    std::size_t next = 0;
    for (const Row& row : rows) {
        if (auto versionLine = SetupVersionLine(text(1002, "Version:"), row.value, row.name)) {
            auto* label = new QLabel(QString::fromStdString(AppendBuildNumber(*versionLine, row.build)), this);
            label->setObjectName(QString::number(controls[next]));
            layout->addWidget(label);
            m_lines.push_back({controls[next++], label});
        }
    }
    // Other products get up to two more lines, kinds 1 and 2, each left out when empty. Kind 3
    // supplies the window title, with a fixed name as fallback.
    if (productCode != "KRN" && productCode != "WQZ") {
        for (auto [kind, id] : {std::pair{1, 1053}, std::pair{2, 1054}}) {
            const std::string value = ProductVersionOf(productCode, kind);
            if (!value.empty()) {
                auto* label = new QLabel(QString::fromStdString(value), this);
                label->setObjectName(QString::number(id));
                layout->addWidget(label);
                m_lines.push_back({id, label});
            }
        }
        const std::string productTitle = ProductVersionOf(productCode, 3);
        title = QString::fromStdString(productTitle.empty() ? "Quillbay" : productTitle);
    }
    std::string copyright;
    if (ReadVersionString(nullptr, "LegalCopyright", &copyright) == 0)
        layout->addWidget(new QLabel(QString::fromStdString(copyright), this));
    setWindowTitle(title);

    noReader = new QLabel(QString::fromStdString(text(1736, "No smart card reader connected.")), this);
    list = new QTreeWidget(this);
    list->setRootIsDecorated(false);
    list->setHeaderLabels({QString::fromStdString(text(1737, "Reader Name")), QString::fromStdString(text(1738, "Card ID")),
                           QString::fromStdString(text(1739, "Firmware ID")),
                           QString::fromStdString(text(1740, "Firmware Checksum")),
                           QString::fromStdString(text(1741, "Reader Serial Number"))});
    // One width for each of the five headers; together 590, just within the minimum width of 600
    // set below.
    const int widths[] = {100, 90, 100, 150, 150};
    for (int c = 0; c < 5; ++c)
        list->setColumnWidth(c, widths[c]);
    list->setMinimumWidth(600);
    layout->addWidget(noReader);
    layout->addWidget(list);
    // The reader source may be unset. That case, a failed query and an empty list all look the
    // same to the user: the notice stays and the table is hidden.
    const auto found = readers ? readers() : std::nullopt;
    if (!found || found->empty()) {
        list->hide();
    } else {
        noReader->hide();
        for (const ReaderRow& r : *found) {
            auto* item = new QTreeWidgetItem(
                QStringList{QString::fromStdString(r.reader), QString::fromStdString(r.cardId),
                            QString::fromStdString(r.firmwareId), QString::fromStdString(r.firmwareChecksum),
                            QString::fromStdString(r.serialNumber)});
            // label tips: the whole text of a cell too narrow for it
            for (int c = 0; c < item->columnCount(); ++c)
                item->setToolTip(c, item->text(c));
            // The table takes ownership of the item.
            list->addTopLevelItem(item);
        }
    }
    ok = new QPushButton(QString::fromStdString(text(52, "OK")), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok);
}

// Null when the id belongs to a line that was left out, so callers must check the result.
QLabel* CVersionInformation::line(int id) const
{
    for (const auto& [control, label] : m_lines)
        if (control == id)
            return label;
    return nullptr;
}

// Reads the member, not the constructor's parameter, which has been moved from by the time the
// first text is asked for.
std::string CVersionInformation::text(int id, const char* fallback) const
{
    std::string t = m_texts ? m_texts(id) : std::string();
    return t.empty() ? std::string(fallback) : t;
}

} // namespace quillbay
