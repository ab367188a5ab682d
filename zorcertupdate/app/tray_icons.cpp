/*
 * Turns a tray icon id into a picture painted on the spot, with no image files involved. A
 * constant table maps the id to a colour, a kind of picture and an animation step; the painter
 * draws a common card body and lays the kind's mark over it. The lookup repeats this for three
 * sizes and bundles them in one icon, so each call paints afresh and nothing is cached.
 */
#include "tray_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zorvak {

namespace {

enum class Kind { NoConnection, Idle, Frame };

struct IconEntry {
    int id;
    QColor colour; // the edition's colour
    Kind kind;
    // Read only for Kind::Frame, where it sets the arc's start angle; the other kinds carry 0.
    int frame;
};

const QColor kMaker(0x1f, 0x5f, 0xa8);
const QColor kNeutral(0x5f, 0x6b, 0x7a);
const QColor kBank(0x2e, 0x7d, 0x32);

// Ids don't follow frame order: kMaker's frames 0 to 3 are 142, 137, 138, 139, so an id can't be
// computed as first id plus frame.
const IconEntry kIcons[] = {
    {140, kMaker, Kind::Idle, 0},          {141, kMaker, Kind::NoConnection, 0},  {142, kMaker, Kind::Frame, 0},
    {137, kMaker, Kind::Frame, 1},         {138, kMaker, Kind::Frame, 2},         {139, kMaker, Kind::Frame, 3},
    {146, kNeutral, Kind::Idle, 0},        {147, kNeutral, Kind::NoConnection, 0}, {136, kNeutral, Kind::Frame, 0},
    {143, kNeutral, Kind::Frame, 1},       {144, kNeutral, Kind::Frame, 2},       {145, kNeutral, Kind::Frame, 3},
    {152, kBank, Kind::Idle, 0},           {153, kBank, Kind::NoConnection, 0},   {148, kBank, Kind::Frame, 0},
    {149, kBank, Kind::Frame, 1},          {150, kBank, Kind::Frame, 2},          {151, kBank, Kind::Frame, 3},
};

QPixmap draw(const IconEntry& e, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // All shapes below use a 16-unit grid; at size 32 the factor is 2, so the 14-unit body spans
    // 28 pixels.
    p.scale(size / 16.0, size / 16.0);
    // A card: rounded body in the edition's colour with its gold chip.
    const QColor body = e.kind == Kind::NoConnection ? e.colour.lighter(150) : e.colour;
    p.setPen(QPen(body.darker(140), 0.8));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(1, 3, 14, 10), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe8, 0xc1, 0x4a));
    p.drawRoundedRect(QRectF(3, 6, 4, 3.5), 0.8, 0.8);
    switch (e.kind) {
    case Kind::Idle: { // a white tick
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(8.5, 8.5);
        tick.lineTo(10.3, 10.3);
        tick.lineTo(13.5, 5.8);
        p.drawPath(tick);
        break;
    }
    case Kind::NoConnection: { // a red bar across
        p.setPen(QPen(QColor(0xc6, 0x28, 0x28), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(2.5, 14), QPointF(13.5, 2));
        break;
    }
    case Kind::Frame: { // a white arc that turns a quarter per frame
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt counts sixteenths of a degree, anticlockwise from three o'clock; the negative span
        // runs clockwise. Frame 1 starts at 0 and ends at twelve o'clock, leaving the upper right
        // quarter open.
        p.drawArc(QRectF(8.3, 5.2, 5.4, 5.4), (90 - e.frame * 90) * 16, -270 * 16);
        break;
    }
    }
    return pixmap;
}

} // namespace

QIcon trayIcon(int iconId)
{
    for (const IconEntry& e : kIcons) {
        if (e.id == iconId) {
            QIcon icon;
            icon.addPixmap(draw(e, 16));
            icon.addPixmap(draw(e, 22));
            icon.addPixmap(draw(e, 32));
            return icon;
        }
    }
    return {};
}

} // namespace zorvak
