/*
 * Paints small pixmaps in code, so no image files are loaded. Each picture starts from blank, gets
 * its rendering hints and font from setup, and is then drawn back to front with fixed pixel
 * coordinates. Those that show words take a language set, which words turns into the labels to
 * draw.
 */
#include "pictures.h"

#include <functional>

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

namespace ledgerkin {

namespace {

// A new QPixmap has undefined pixels until it is filled; the default fill leaves the area round a
// shape transparent.
QPixmap blank(int w, int h, const QColor& fill = Qt::transparent)
{
    QPixmap pixmap(w, h);
    pixmap.fill(fill);
    return pixmap;
}

void setup(QPainter& p, int pointSize, bool bold = false)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font = p.font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    p.setFont(font);
}

// Matches the set name exactly and in lower case, with English for any other value, then cuts the
// text at each '|'. The three lists must keep the same order, because callers highlight entries by
// index.
QStringList words(const std::string& set, const char* en, const char* fr, const char* nl)
{
    const char* text = set == "fr" ? fr : set == "nl" ? nl : en;
    return QString::fromUtf8(text).split('|');
}

/// A round 33 x 33 mark of the colour with its sign.
QPixmap mark(const QColor& colour, const std::function<void(QPainter&)>& sign)
{
    // The disc leaves one pixel free on each side (1 + 31 + 1 = 33). The sign is painted over it
    // and has to set its own pen, as the pen is off by then.
    QPixmap pixmap = blank(33, 33);
    QPainter p(&pixmap);
    setup(p, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(1, 1, 31, 31);
    sign(p);
    return pixmap;
}

} // namespace

QPixmap stepPicture(int number)
{
    QPixmap pixmap = blank(49, 49);
    QPainter p(&pixmap);
    setup(p, 20, true);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(2, 2, 45, 45);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 49, 49), Qt::AlignCenter, QString::number(number));
    return pixmap;
}

QPixmap arrowPicture()
{
    QPixmap pixmap = blank(24, 34);
    QPainter p(&pixmap);
    setup(p, 8);
    QPainterPath arrow;
    // The outline is symmetric about y = 17, half of the height 34: the shaft runs from 12 to 22,
    // the head from 5 to 29.
    arrow.moveTo(2, 12);
    arrow.lineTo(12, 12);
    arrow.lineTo(12, 5);
    arrow.lineTo(22, 17);
    arrow.lineTo(12, 29);
    arrow.lineTo(12, 22);
    arrow.lineTo(2, 22);
    arrow.closeSubpath();
    p.fillPath(arrow, kBlue);
    return pixmap;
}

QPixmap olderSuiteLogo()
{
    QPixmap pixmap = blank(78, 34);
    QPainter p(&pixmap);
    setup(p, 11, true);
    p.setPen(QPen(QColor(0x70, 0x70, 0x70), 2));
    p.setBrush(QColor(0xE8, 0xE8, 0xE8));
    // The 2 pixel pen is centred on the outline, so a rectangle from 1 to 77 covers 0 to 78 and
    // isn't cut off.
    p.drawRoundedRect(1, 1, 76, 32, 6, 6);
    p.setPen(QColor(0x50, 0x50, 0x50));
    p.drawText(QRect(0, 0, 78, 34), Qt::AlignCenter, "WQZ5");
    return pixmap;
}

QPixmap platformLogo()
{
    QPixmap pixmap = blank(105, 44);
    QPainter p(&pixmap);
    setup(p, 13, true);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(0, 0, 105, 44, 8, 8);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 105, 44), Qt::AlignCenter, "Zorvak 6");
    return pixmap;
}

QPixmap successMark()
{
    return mark(QColor(0x2E, 0x9E, 0x44), [](QPainter& p) {
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygon({QPoint(9, 17), QPoint(14, 23), QPoint(24, 10)}));
    });
}

QPixmap failureMark()
{
    return mark(QColor(0xC6, 0x28, 0x28), [](QPainter& p) {
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        // Both strokes run between 11 and 22, whose midpoint 16.5 is the centre of the 33 pixel
        // mark.
        p.drawLine(11, 11, 22, 22);
        p.drawLine(22, 11, 11, 22);
    });
}

QPixmap portalTabs(const std::string& set)
{
    QPixmap pixmap = blank(601, 58, Qt::white);
    QPainter p(&pixmap);
    setup(p, 9);
    p.fillRect(0, 0, 601, 22, kBlue);
    p.setPen(Qt::white);
    p.drawText(QRect(8, 0, 300, 22), Qt::AlignVCenter, "Zorvak 6  -  eBanking");
    const QStringList tabs = words(set, "Home|eBanking|Transactions|Reports", "Accueil|eBanking|Transactions|Rapports",
                                   "Home|eBanking|Verrichtingen|Rapporten");
    for (int i = 0; i < tabs.size(); ++i) {
        // Tabs are 122 wide with gaps of 8, so they start at 8, 138, 268 and 398, and the last
        // ends at 520 of 601 pixels.
        const QRect tab(8 + i * 130, 28, 122, 26);
        const bool chosen = i == 2;
        p.setPen(QColor(0x90, 0x90, 0x90));
        p.setBrush(chosen ? QColor(0xFF, 0xE0, 0x82) : QColor(0xF0, 0xF0, 0xF0));
        p.drawRoundedRect(tab, 4, 4);
        p.setPen(chosen ? Qt::black : QColor(0x40, 0x40, 0x40));
        p.drawText(tab, Qt::AlignCenter, tabs[i]);
    }
    return pixmap;
}

QPixmap navigationPanel(const std::string& set)
{
    QPixmap pixmap = blank(166, 176, Qt::white);
    QPainter p(&pixmap);
    setup(p, 8);
    p.setPen(QColor(0x90, 0x90, 0x90));
    p.drawRect(0, 0, 165, 175);
    const QStringList entries =
        words(set, "Payments|Counterparties|Standing orders|Statements|Files",
              "Paiements|Contreparties|Ordres permanents|Extraits|Fichiers",
              "Betalingen|Tegenpartijen|Doorlopende opdrachten|Uittreksels|Bestanden");
    for (int i = 0; i < entries.size(); ++i) {
        // Rows are 26 high in steps of 32: the highlighted row 1 spans 40 to 66 and the last one
        // ends at 162 of 176.
        const QRect row(6, 8 + i * 32, 154, 26);
        if (i == 1)
            p.fillRect(row, QColor(0xFF, 0xE0, 0x82));
        p.setPen(i == 1 ? Qt::black : QColor(0x40, 0x40, 0x40));
        p.drawText(row.adjusted(6, 0, 0, 0), Qt::AlignVCenter, entries[i]);
    }
    return pixmap;
}

QPixmap uploadButton(const std::string& set)
{
    QPixmap pixmap = blank(166, 78, Qt::white);
    QPainter p(&pixmap);
    setup(p, 8, true);
    p.setPen(QColor(0x90, 0x90, 0x90));
    p.drawRect(0, 0, 165, 77);
    const QRect button(10, 22, 146, 34);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(button, 6, 6);
    p.setPen(Qt::white);
    // The labels hold no '|', so the list has one element and [0] is the whole text; a label wider
    // than the button wraps.
    p.drawText(button, Qt::AlignCenter | Qt::TextWordWrap,
               words(set, "Upload of Counterparties", "Uploader les contreparties", "Tegenpartijen uploaden")[0]);
    return pixmap;
}

} // namespace ledgerkin
