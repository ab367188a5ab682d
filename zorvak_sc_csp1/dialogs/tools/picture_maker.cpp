// Draws the dialog pictures of the provider and of the branding libraries as .bmp files, with a
// resource script that lists them by number, so that no picture is kept as a binary in the tree.
//
//   zorvak_picture_maker --set own|bank|stock --out FOLDER --rc SCRIPT
//
// own:   the provider's own pictures (the fallback of every picture slot)
// bank:  the pictures of a bank edition's branding library (its colours and its logo)
// stock: the two maker logos of the generic edition's branding library
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

struct Theme {
    QColor accent;     // bands, logos
    QColor background; // dialog background
    QColor light;      // highlights
    QString logo;      // the edition's name on its logo
};

enum class Kind {
    InsertFrame,  // arg 1..4: card going into a plain reader
    RemoveFrame,  // arg 1..4: card coming out, red arrow
    PadPicture,   // arg: 0 at rest, 1..4 in, 5 inside, 6..9 out, 10 finger
    SignButton,   // arg: 0 normal, 1 highlighted, 2 disabled
    CancelButton, // same
    HelpButton,   // arg: 0 normal, 1 highlighted
    CertButton,   // arg: 0 normal, 1 highlighted, 2 disabled
    DetailsButton,
    PrevButton,
    NextButton,
    Word,         // text picture, `text`
    Logo,         // `text`
    Corner,
    Bar,
    BandEdge,
    CardDrawing,
    ReaderDrawing,
    FrameLeft,    // arg: state 0 normal, 1 grey, 2 green, 3 orange, 4 red
    FrameRight,
    FrameTop,
    FrameBottom,
};

struct Picture {
    int id;
    int width;
    int height;
    Kind kind;
    int arg = 0;
    const char* text = "";
};

QColor stateColour(int state)
{
    switch (state) {
    case 1:
        return QColor(0x90, 0x90, 0x90);
    case 2:
        return QColor(0x00, 0xA9, 0x4E);
    case 3:
        return QColor(0xF2, 0x7D, 0x2F);
    case 4:
        return QColor(0xE5, 0x20, 0x30);
    default:
        return QColor(0x40, 0x40, 0x60);
    }
}

void drawReader(QPainter& p, QRectF r, const Theme& t)
{
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(QColor(0x50, 0x50, 0x58));
    p.drawRoundedRect(r, 4, 4);
    p.setBrush(QColor(0x20, 0x20, 0x20));
    p.drawRect(QRectF(r.left() + r.width() * 0.15, r.top() + 3, r.width() * 0.7, 3));
    p.setBrush(QColor(0x30, 0xD0, 0x30));
    p.drawEllipse(QRectF(r.right() - 8, r.bottom() - 8, 4, 4));
}

void drawCard(QPainter& p, QRectF r, const Theme& t)
{
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(t.accent);
    p.drawRoundedRect(r, 3, 3);
    p.setBrush(QColor(0xE0, 0xC0, 0x40));
    p.drawRect(QRectF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.35, r.width() * 0.22, r.height() * 0.28));
}

void drawArrow(QPainter& p, QPointF from, QPointF to, QColor c)
{
    p.setPen(QPen(c, 3));
    p.drawLine(from, to);
    QPainterPath head;
    const QPointF d = (to - from) / std::max(1.0, std::hypot((to - from).x(), (to - from).y()));
    const QPointF n(-d.y(), d.x());
    head.moveTo(to + d * 4);
    head.lineTo(to - d * 4 + n * 5);
    head.lineTo(to - d * 4 - n * 5);
    head.closeSubpath();
    p.fillPath(head, c);
}

void drawPad(QPainter& p, const Picture& pic, const Theme& t)
{
    const double w = pic.width;
    const double h = pic.height;
    QRectF body(w * 0.25, h * 0.18, w * 0.5, h * 0.78);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(QColor(0x60, 0x60, 0x68));
    p.drawRoundedRect(body, 8, 8);
    p.setBrush(QColor(0xB0, 0xD0, 0xB0));
    p.drawRect(QRectF(body.left() + body.width() * 0.1, body.top() + body.height() * 0.08, body.width() * 0.8,
                      body.height() * 0.18));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            p.setBrush(QColor(0xE8, 0xE8, 0xE8));
            p.drawRoundedRect(QRectF(body.left() + body.width() * (0.12 + c * 0.27),
                                     body.top() + body.height() * (0.34 + r * 0.15), body.width() * 0.2,
                                     body.height() * 0.1),
                              2, 2);
        }
    }
    const int a = pic.arg;
    // The card: above the slot at rest, lower while going in, hidden inside.
    double cardTop = -1;
    if (a == 0) {
        cardTop = -h * 0.02;
    } else if (a >= 1 && a <= 4) {
        cardTop = -h * 0.02 - (a - 1) * h * 0.05;
    } else if (a >= 6 && a <= 9) {
        cardTop = -h * 0.17 + (a - 6) * h * 0.05;
    }
    if (a >= 1 && a <= 5) {
        // going in or inside: only the part outside the slot shows
        const double visible = a == 5 ? h * 0.04 : h * (0.16 - 0.035 * a);
        drawCard(p, QRectF(w * 0.35, body.top() - visible, w * 0.3, visible + 2), t);
    } else if (cardTop > -1 && a != 10) {
        drawCard(p, QRectF(w * 0.35, std::max(1.0, h * 0.02 + (a >= 6 ? (a - 6) * h * 0.03 : 0)), w * 0.3, h * 0.14), t);
    }
    if (a >= 6 && a <= 9) {
        drawArrow(p, QPointF(w * 0.85, h * 0.4), QPointF(w * 0.85, h * 0.12), QColor(0xD0, 0x10, 0x10));
    }
    if (a >= 1 && a <= 4) {
        drawArrow(p, QPointF(w * 0.85, h * 0.08), QPointF(w * 0.85, h * 0.35), t.accent);
    }
    if (a == 10) {
        drawCard(p, QRectF(w * 0.35, body.top() - h * 0.04, w * 0.3, h * 0.04 + 2), t);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(QColor(0xF0, 0xC8, 0xA0));
        QPainterPath finger;
        finger.addRoundedRect(QRectF(body.left() + body.width() * 0.42, body.top() + body.height() * 0.5,
                                     body.width() * 0.16, body.height() * 0.55),
                              6, 6);
        p.drawPath(finger);
    }
}

void drawRoundButton(QPainter& p, const Picture& pic, const Theme& t, QColor fill, const QString& sign, bool cross)
{
    const QRectF r(1, 1, pic.width - 2, pic.height - 2);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
    p.setBrush(fill);
    p.drawEllipse(r);
    p.setPen(QPen(Qt::white, std::max(2.0, pic.width / 10.0)));
    if (cross) {
        const double m = pic.width * 0.3;
        p.drawLine(QPointF(m, m), QPointF(pic.width - m, pic.height - m));
        p.drawLine(QPointF(pic.width - m, m), QPointF(m, pic.height - m));
    } else {
        QFont f("DejaVu Sans", std::max(6, pic.height / 2));
        f.setBold(true);
        p.setFont(f);
        p.drawText(r, Qt::AlignCenter, sign);
    }
}

void drawRectButton(QPainter& p, const Picture& pic, QColor fill, const std::function<void(QPainter&, QRectF)>& mark)
{
    const QRectF r(0.5, 0.5, pic.width - 1, pic.height - 1);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 5, 5);
    mark(p, r);
}

QColor buttonFill(QColor base, int state)
{
    if (state == 2) {
        return QColor(0xB0, 0xB0, 0xB0);
    }
    return state == 1 ? base.lighter(135) : base;
}

void draw(QPainter& p, const Picture& pic, const Theme& t)
{
    const double w = pic.width;
    const double h = pic.height;
    p.setRenderHint(QPainter::Antialiasing, true);
    switch (pic.kind) {
    case Kind::InsertFrame:
    case Kind::RemoveFrame: {
        p.fillRect(QRectF(0, 0, w, h), t.background);
        drawReader(p, QRectF(w * 0.45, h * 0.35, w * 0.5, h * 0.55), t);
        const double step = pic.kind == Kind::InsertFrame ? pic.arg - 1 : 4 - pic.arg;
        drawCard(p, QRectF(w * 0.02 + step * w * 0.1, h * 0.42, w * 0.42, h * 0.36), t);
        if (pic.kind == Kind::RemoveFrame) {
            drawArrow(p, QPointF(w * 0.45, h * 0.2), QPointF(w * 0.08, h * 0.2), QColor(0xD0, 0x10, 0x10));
        }
        break;
    }
    case Kind::PadPicture:
        p.fillRect(QRectF(0, 0, w, h), t.background);
        drawPad(p, pic, t);
        break;
    case Kind::SignButton:
        drawRectButton(p, pic, buttonFill(QColor(0x20, 0xA0, 0x40), pic.arg), [](QPainter& q, QRectF r) {
            q.setPen(QPen(Qt::white, 3));
            q.drawLine(QPointF(r.center().x() - 10, r.center().y()), QPointF(r.center().x() - 3, r.center().y() + 7));
            q.drawLine(QPointF(r.center().x() - 3, r.center().y() + 7), QPointF(r.center().x() + 11, r.center().y() - 8));
        });
        break;
    case Kind::CancelButton:
        p.fillRect(QRectF(0, 0, w, h), t.background);
        drawRoundButton(p, pic, t, buttonFill(QColor(0xC0, 0x30, 0x30), pic.arg), "", true);
        break;
    case Kind::HelpButton:
        p.fillRect(QRectF(0, 0, w, h), t.background);
        drawRoundButton(p, pic, t, buttonFill(t.accent, pic.arg), "?", false);
        break;
    case Kind::CertButton:
        drawRectButton(p, pic, buttonFill(t.accent, pic.arg), [](QPainter& q, QRectF r) {
            q.setPen(QPen(Qt::white, 1));
            q.setBrush(QColor(0xE0, 0xC0, 0x40));
            q.drawEllipse(r.center(), r.width() * 0.25, r.width() * 0.25);
        });
        break;
    case Kind::DetailsButton:
        drawRectButton(p, pic, buttonFill(t.accent, pic.arg), [](QPainter& q, QRectF r) {
            q.setPen(QPen(Qt::white, 2));
            q.setBrush(Qt::NoBrush);
            q.drawEllipse(QPointF(r.center().x() - 4, r.center().y() - 3), 7, 7);
            q.drawLine(QPointF(r.center().x() + 1, r.center().y() + 2), QPointF(r.center().x() + 9, r.center().y() + 10));
        });
        break;
    case Kind::PrevButton:
    case Kind::NextButton: {
        const bool next = pic.kind == Kind::NextButton;
        drawRectButton(p, pic, buttonFill(t.accent, pic.arg), [next](QPainter& q, QRectF r) {
            QPainterPath tri;
            const double s = next ? 1 : -1;
            tri.moveTo(r.center() + QPointF(s * 7, 0));
            tri.lineTo(r.center() + QPointF(-s * 6, -8));
            tri.lineTo(r.center() + QPointF(-s * 6, 8));
            tri.closeSubpath();
            q.fillPath(tri, Qt::white);
        });
        break;
    }
    case Kind::Word: {
        p.fillRect(QRectF(0, 0, w, h), t.accent);
        p.setPen(Qt::white);
        QFont f("DejaVu Sans");
        f.setBold(true);
        const QString text = QString::fromUtf8(pic.text);
        // the largest size whose text fits the picture
        for (int size = std::max(7, static_cast<int>(h * 0.7)); size >= 6; --size) {
            f.setPixelSize(size);
            if (QFontMetrics(f).horizontalAdvance(text) <= w - 4) {
                break;
            }
        }
        p.setFont(f);
        p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, text);
        break;
    }
    case Kind::Logo: {
        p.fillRect(QRectF(0, 0, w, h), t.background);
        p.setPen(QPen(t.accent, 2));
        p.setBrush(t.light);
        p.drawRoundedRect(QRectF(2, 2, w - 4, h - 4), 8, 8);
        p.setPen(t.accent);
        QFont f("DejaVu Sans");
        f.setPixelSize(static_cast<int>(h * 0.32));
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, QString::fromUtf8(pic.text));
        break;
    }
    case Kind::Corner: {
        p.fillRect(QRectF(0, 0, w, h), t.background);
        QPainterPath tri;
        tri.moveTo(w, 0);
        tri.lineTo(w, h);
        tri.lineTo(0, h);
        tri.closeSubpath();
        p.fillPath(tri, t.accent);
        break;
    }
    case Kind::Bar: {
        QLinearGradient g(0, 0, w, 0);
        g.setColorAt(0, t.accent);
        g.setColorAt(1, t.light);
        p.fillRect(QRectF(0, 0, w, h), g);
        break;
    }
    case Kind::BandEdge: {
        p.fillRect(QRectF(0, 0, w, h), t.background);
        QPainterPath edge;
        edge.moveTo(w, 0);
        edge.cubicTo(0, 0, 0, h, w, h);
        edge.closeSubpath();
        p.fillPath(edge, t.accent);
        break;
    }
    case Kind::CardDrawing:
        p.fillRect(QRectF(0, 0, w, h), t.accent);
        drawCard(p, QRectF(1, 1, w - 2, h - 2), t);
        break;
    case Kind::ReaderDrawing:
        p.fillRect(QRectF(0, 0, w, h), t.accent);
        drawReader(p, QRectF(1, 1, w - 2, h - 2), t);
        break;
    case Kind::FrameLeft:
    case Kind::FrameRight:
    case Kind::FrameTop:
    case Kind::FrameBottom: {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(QRectF(0, 0, w, h), t.accent);
        const QColor c = stateColour(pic.arg);
        const QColor inside = pic.arg == 0 ? QColor(Qt::white) : c.lighter(170);
        if (pic.kind == Kind::FrameLeft) {
            p.fillRect(QRectF(2, 2, w - 2, h - 4), c);
            p.fillRect(QRectF(5, 5, w - 5, h - 10), inside);
        } else if (pic.kind == Kind::FrameRight) {
            p.fillRect(QRectF(0, 2, w - 2, h - 4), c);
            p.fillRect(QRectF(0, 5, w - 5, h - 10), inside);
        } else if (pic.kind == Kind::FrameTop) {
            p.fillRect(QRectF(0, 2, w, h - 2), c);
        } else {
            p.fillRect(QRectF(0, 0, w, h - 2), c);
        }
        break;
    }
    }
}

/// The pictures of a set. The numbers, sizes and roles are those the dialogs load.
std::vector<Picture> picturesOf(const std::string& set)
{
    std::vector<Picture> v;
    auto add = [&v](int id, int w, int h, Kind k, int arg = 0, const char* text = "") {
        v.push_back(Picture{id, w, h, k, arg, text});
    };
    if (set == "stock") {
        add(120, 115, 56, Kind::Logo, 0, "Zorvak");
        add(121, 115, 56, Kind::Logo, 1, "powered by\nZorvak");
        return v;
    }
    if (set == "bank") {
        for (int i = 0; i < 4; ++i) {
            add(101 + i, 93, 45, Kind::InsertFrame, i + 1);
            add(281 + i, 93, 45, Kind::RemoveFrame, i + 1);
        }
        add(110, 17, 16, Kind::Corner);
        add(113, 27, 13, Kind::Bar);
        add(116, 18, 32, Kind::BandEdge);
        add(120, 115, 56, Kind::Logo, 0, "Harnik");
        add(180, 43, 12, Kind::Word, 0, "CODE");
        add(200, 71, 32, Kind::SignButton, 0);
        add(201, 71, 32, Kind::SignButton, 1);
        add(202, 73, 33, Kind::SignButton, 2);
        for (int i = 0; i < 3; ++i) {
            add(210 + i, 31, 31, Kind::CancelButton, i);
        }
        add(407, 128, 33, Kind::Word, 0, "Enter PIN + OK");
        // left and right PIN frame ends: white, green, grey, orange, red
        const int states[5] = {0, 2, 1, 3, 4};
        for (int i = 0; i < 5; ++i) {
            add(150 + i, 12, 29, Kind::FrameLeft, states[i]);
            add(170 + i, 10, 28, Kind::FrameRight, states[i]);
        }
        // PIN dialogs
        add(111, 47, 23, Kind::CardDrawing);
        add(112, 28, 37, Kind::ReaderDrawing);
        add(220, 31, 31, Kind::HelpButton, 0);
        add(221, 31, 31, Kind::HelpButton, 1);
        add(300, 192, 175, Kind::PadPicture, 5);
        add(310, 192, 175, Kind::PadPicture, 0);
        for (int i = 0; i < 4; ++i) {
            add(301 + i, 192, 175, Kind::PadPicture, 1 + i);
            add(311 + i, 192, 175, Kind::PadPicture, 6 + i);
        }
        add(408, 192, 175, Kind::PadPicture, 10);
        // payment confirmation dialog
        add(114, 47, 23, Kind::CardDrawing);
        add(115, 28, 37, Kind::ReaderDrawing);
        add(230, 46, 45, Kind::HelpButton, 0);
        add(231, 46, 45, Kind::HelpButton, 1);
        for (int i = 0; i < 3; ++i) {
            add(240 + i, 30, 32, Kind::CertButton, i);
            add(250 + i, 70, 30, Kind::DetailsButton, i);
            add(260 + i, 30, 30, Kind::PrevButton, i);
            add(270 + i, i == 2 ? 30 : 33, 30, Kind::NextButton, i);
        }
        add(320, 132, 92, Kind::PadPicture, 5);
        add(400, 132, 92, Kind::PadPicture, 0);
        for (int i = 0; i < 4; ++i) {
            add(321 + i, 132, 92, Kind::PadPicture, 1 + i);
            add(401 + i, 132, 92, Kind::PadPicture, 6 + i);
        }
        add(409, 132, 92, Kind::PadPicture, 10);
        return v;
    }
    // the provider's own pictures
    add(109, 71, 32, Kind::SignButton, 0);
    add(190, 71, 32, Kind::SignButton, 1);
    add(113, 73, 33, Kind::SignButton, 2);
    add(110, 31, 31, Kind::CancelButton, 0);
    add(191, 31, 31, Kind::CancelButton, 1);
    add(117, 31, 31, Kind::CancelButton, 2);
    add(114, 43, 12, Kind::Word, 0, "CODE");
    add(121, 30, 32, Kind::CertButton, 0);
    add(193, 30, 32, Kind::CertButton, 1);
    add(122, 30, 32, Kind::CertButton, 2);
    add(123, 70, 30, Kind::DetailsButton, 0);
    add(194, 70, 30, Kind::DetailsButton, 1);
    add(124, 70, 30, Kind::DetailsButton, 2);
    add(135, 80, 14, Kind::Word, 0, "Powered by");
    add(136, 115, 40, Kind::Logo, 0, "Zorvak");
    add(137, 31, 31, Kind::HelpButton, 0);
    add(192, 31, 31, Kind::HelpButton, 1);
    add(138, 47, 23, Kind::CardDrawing);
    add(139, 28, 37, Kind::ReaderDrawing);
    for (int i = 0; i < 4; ++i) {
        add(i == 3 ? 141 : 142 + i, 93, 45, Kind::InsertFrame, i + 1);
        add(i == 3 ? 198 : 199 + i, 93, 45, Kind::RemoveFrame, i + 1);
    }
    add(145, 80, 16, Kind::Word, 0, "Secured by");
    add(153, 17, 16, Kind::Corner);
    add(160, 105, 13, Kind::Bar);
    add(162, 46, 45, Kind::HelpButton, 0);
    add(197, 46, 45, Kind::HelpButton, 1);
    add(163, 30, 30, Kind::PrevButton, 0);
    add(195, 30, 30, Kind::PrevButton, 1);
    add(164, 30, 30, Kind::PrevButton, 2);
    add(165, 33, 30, Kind::NextButton, 0);
    add(196, 33, 30, Kind::NextButton, 1);
    add(166, 30, 30, Kind::NextButton, 2);
    add(168, 28, 37, Kind::ReaderDrawing);
    add(169, 47, 23, Kind::CardDrawing);
    add(170, 18, 32, Kind::BandEdge);
    // PIN frame parts: top, left, right, bottom for normal, grey, green, orange, red
    const int tops[5] = {154, 177, 187, 188, 189};
    const int lefts[5] = {155, 175, 181, 182, 183};
    const int rights[5] = {156, 176, 184, 185, 186};
    const int bottoms[5] = {157, 174, 178, 179, 180};
    for (int s = 0; s < 5; ++s) {
        add(tops[s], 136, 5, Kind::FrameTop, s);
        add(lefts[s], 12, 29, Kind::FrameLeft, s);
        add(rights[s], 10, 28, Kind::FrameRight, s);
        add(bottoms[s], 136, 4, Kind::FrameBottom, s);
    }
    add(202, 192, 175, Kind::PadPicture, 0);
    for (int i = 0; i < 4; ++i) {
        add(203 + i, 192, 175, Kind::PadPicture, 1 + i);
        add(209 + i, 192, 175, Kind::PadPicture, 6 + i);
        add(215 + i, 132, 92, Kind::PadPicture, 1 + i);
        add(220 + i, 132, 92, Kind::PadPicture, 6 + i);
    }
    add(208, 192, 175, Kind::PadPicture, 5);
    add(225, 192, 175, Kind::PadPicture, 10);
    add(213, 128, 33, Kind::Word, 0, "Enter PIN + OK");
    add(214, 132, 92, Kind::PadPicture, 0);
    add(219, 132, 92, Kind::PadPicture, 5);
    add(224, 132, 92, Kind::PadPicture, 10);
    add(226, 115, 56, Kind::Logo, 0, "powered by\nZorvak");
    return v;
}

Theme themeOf(const std::string& set)
{
    if (set == "bank") {
        return Theme{QColor(0, 59, 101), QColor(204, 227, 246), QColor(102, 153, 204), "Harnik"};
    }
    return Theme{QColor(0x93, 0x16, 0x48), QColor(0xDA, 0xD7, 0xD5), QColor(0xE8, 0xC8, 0xD8), "Zorvak"};
}

/// An icon file with PNG images of the given sizes.
bool writeIcon(const QString& path, const std::vector<int>& sizes, const Theme& t)
{
    std::vector<QByteArray> images;
    for (int s : sizes) {
        QImage img(s, s, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setBrush(t.accent);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
        p.setPen(Qt::white);
        QFont f("DejaVu Sans");
        f.setPixelSize(s / 2);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, t.logo.left(1));
        p.end();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        img.save(&buffer, "PNG");
        images.push_back(png);
    }
    QByteArray out;
    auto u16 = [&out](int v) {
        out.append(static_cast<char>(v & 0xFF));
        out.append(static_cast<char>((v >> 8) & 0xFF));
    };
    auto u32 = [&](int v) {
        u16(v & 0xFFFF);
        u16((v >> 16) & 0xFFFF);
    };
    u16(0);
    u16(1);
    u16(static_cast<int>(images.size()));
    int offset = 6 + 16 * static_cast<int>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        out.append(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
        out.append(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
        out.append('\0');
        out.append('\0');
        u16(1);
        u16(32);
        u32(images[i].size());
        u32(offset);
        offset += images[i].size();
    }
    for (const QByteArray& img : images) {
        out.append(img);
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

} // namespace

int main(int argc, char** argv)
{
    std::string set;
    QString out;
    QString rc;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--set") {
            set = argv[i + 1];
        } else if (a == "--out") {
            out = QString::fromLocal8Bit(argv[i + 1]);
        } else if (a == "--rc") {
            rc = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    if ((set != "own" && set != "bank" && set != "stock") || out.isEmpty() || rc.isEmpty()) {
        std::fprintf(stderr, "usage: zorvak_picture_maker --set own|bank|stock --out FOLDER --rc SCRIPT\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    QApplication app(qargc, argv);
    const Theme theme = themeOf(set);
    QString script = "// Pictures drawn by zorvak_picture_maker; do not edit.\n";
    for (const Picture& pic : picturesOf(set)) {
        QImage img(pic.width, pic.height, QImage::Format_RGB32);
        img.fill(theme.background);
        QPainter p(&img);
        draw(p, pic, theme);
        p.end();
        const QString name = QString("b%1.bmp").arg(pic.id);
        if (!img.save(out + "/" + name, "BMP")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            return 1;
        }
        script += QString("%1 BITMAP \"%2\"\n").arg(pic.id).arg(name);
    }
    if (set == "bank") {
        if (!writeIcon(out + "/edition162.ico", {48, 48}, theme) || !writeIcon(out + "/edition163.ico", {32}, theme)) {
            return 1;
        }
        script += "162 ICON \"edition162.ico\"\n163 ICON \"edition163.ico\"\n";
    }
    QFile f(rc);
    if (!f.open(QIODevice::WriteOnly) || f.write(script.toUtf8()) < 0) {
        return 1;
    }
    return 0;
}
