// The version window's reader table filled from the readers and cards of a private pcscd; its
// picture goes to <build>/screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTreeWidget>

#include <cstdio>
#include <filesystem>
#include <tuple>

#include "card_world_fixture.h"
#include "version_information.h"
#include "win/testing/scard_faults.h"

using namespace quillbay;
using namespace quillbay::testing;
namespace fs = std::filesystem;

namespace {

// Puts cards into the readers of a private card service and compares what ConnectedReaders
// reports, and what the version window makes of it, with rows written out here. The first test
// fills several readers, checks the rows through fields, which ties a row's members for
// comparison, and then checks the window's table and saves its picture. The second makes the
// service unreachable and expects the window to swap the table for a text.
auto fields(const ReaderRow& r) { return std::tie(r.reader, r.cardId, r.firmwareId, r.firmwareChecksum, r.serialNumber); }

using VersionWindowReaders = CardWorldTest;

TEST_F(VersionWindowReaders, CardIdsAndTheMakersFirmwareData)
{
    auto withId = [](const char* id) {
        auto spec = cardSpec();
        spec.cardId = id;
        return spec;
    };
    insert(kMakerPad, withId("400000000211"));
    insert(kPlain, cardSpec(testbed::card::CardKind::Unknown)); // a bank card
    auto unreadable = testbed::card::buildProfile(withId("400000000300"));
    // SELECT with P1 08 is answered 6A 82 (file not found), so the card is present while its id
    // cannot be read.
    unreadable.faults.rules.push_back({0xA4, 0x08, std::nullopt, 0x6A82, -1});
    insert(kOtherPad, unreadable);
    insert(kMakerNoFeatures, withId("400000000212"));

    const auto rows = ConnectedReaders();
    ASSERT_TRUE(rows);
    std::vector<ReaderRow> expected;
    // Readers start with empty columns; the lines below fill in just those that hold a card, so an
    // empty reader must still have its row.
    for (std::size_t i = 0; i < world()->readerCount(); ++i)
        expected.push_back({reader(i), "", "", "", ""});
    expected[kPlain].cardId = "None";
    expected[kMakerPad] = {reader(kMakerPad), "400000000211", "ZO01", "1A 2B ", "1234"};
    expected[kOtherPad].cardId = "Unkwown";
    expected[kMakerNoFeatures].cardId = "400000000212"; // no PIN pad: no firmware columns
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(rows->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(fields((*rows)[i]), fields(expected[i])) << i;
    // The table as the window shows it, for whoever runs the case by hand.
    std::printf("%-34s | %-12s | %-8s | %-8s | %s\n", "Reader", "Card id", "Firmware", "Checksum", "Serial");
    for (const ReaderRow& r : *rows)
        std::printf("%-34s | %-12s | %-8s | %-8s | %s\n", r.reader.c_str(), r.cardId.c_str(), r.firmwareId.c_str(),
                    r.firmwareChecksum.c_str(), r.serialNumber.c_str());

    // The window receives the function and not the rows above, so it queries the readers again
    // itself.
    CVersionInformation dialog([](int) { return std::string(); }, "KRN", ConnectedReaders);
    // isHidden works before the window is shown, when isVisible would be false for every child.
    ASSERT_FALSE(dialog.list->isHidden());
    EXPECT_TRUE(dialog.noReader->isHidden());
    ASSERT_EQ(dialog.list->topLevelItemCount(), static_cast<int>(expected.size()));
    const QTreeWidgetItem* maker = dialog.list->topLevelItem(kMakerPad);
    EXPECT_EQ(maker->text(1).toStdString(), "400000000211");
    EXPECT_EQ(maker->text(2).toStdString(), "ZO01");
    EXPECT_EQ(maker->text(3).toStdString(), "1A 2B ");
    EXPECT_EQ(maker->text(4).toStdString(), "1234");
    EXPECT_EQ(maker->toolTip(0).toStdString(), reader(kMakerPad)); // the narrow name column's whole text
    dialog.resize(900, dialog.sizeHint().height());
    dialog.show();
    // Layout and painting are event-driven; running the events first gives the picture the new
    // size.
    QApplication::processEvents();
    const fs::path folder = SCREENSHOT_DIR;
    fs::create_directories(folder);
    const fs::path picture = folder / "support_version_information_readers.png";
    EXPECT_TRUE(dialog.grab().save(QString::fromStdString(picture.string())));
    std::printf("screenshot: %s\n", picture.c_str());
}

TEST_F(VersionWindowReaders, NoServiceShowsTheNoReaderText)
{
    win::scard::testing::ScopedFaults faults;
    // The fault has to outlast one call: ConnectedReaders runs here directly and again for the
    // window.
    faults.fail(win::scard::testing::Call::EstablishContext, static_cast<std::int64_t>(0x8010001D), -1);
    EXPECT_FALSE(ConnectedReaders());
    CVersionInformation dialog([](int) { return std::string(); }, "KRN", ConnectedReaders);
    EXPECT_TRUE(dialog.list->isHidden());
    EXPECT_FALSE(dialog.noReader->isHidden());
    EXPECT_EQ(dialog.noReader->text().toStdString(), "No smart card reader connected.");
}

} // namespace
