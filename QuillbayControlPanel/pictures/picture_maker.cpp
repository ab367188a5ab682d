// Draws the control panel's pictures at build time: the action pictures (100 x 100, a few at
// 48 x 48 and one at 48 x 47), the card picture of the card information dialog and the
// program icons, and writes the resource script that names them.
#include <QByteArray>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <string>

namespace {

// Paints each table entry with QPainter and saves it as a bitmap or icon file, collecting one
// script line per picture on the way. main() passes each entry to draw(), which paints a coloured
// tile and lets drawSymbol() put the white symbol on it; icons then go through writeIcon(). The
// script is written last, and the first picture that cannot be saved ends the program with 1, so
// no script is written for an incomplete set.
struct Picture {
    // Used both as the resource number in the script and in the file name, so it must be unique
    // among the bitmaps and among the icons; a repeated number would overwrite the earlier file.
    int number;
    int width;
    int height;
    QColor colour;
    // Selects the drawing in drawSymbol(); entries may share one, and several numbers are variants
    // of the same shape.
    int symbol;
};

// Numbers and sizes the program expects; each action keeps its symbol in both bitmap sets.
const Picture kPictures[] = {
    {139, 48, 48, QColor(70, 110, 170), 0},  {141, 48, 48, QColor(90, 140, 90), 1},
    {153, 48, 48, QColor(40, 120, 180), 2},  {152, 48, 48, QColor(160, 110, 50), 3},
    {143, 100, 100, QColor(120, 80, 160), 4}, {255, 100, 100, QColor(120, 80, 160), 4},
    {144, 100, 100, QColor(150, 70, 90), 5},  {145, 48, 48, QColor(50, 150, 140), 6},
    {146, 100, 100, QColor(190, 140, 40), 7}, {251, 100, 100, QColor(190, 140, 40), 7},
    {148, 100, 100, QColor(90, 90, 110), 8},  {254, 100, 100, QColor(90, 90, 110), 8},
    {149, 100, 100, QColor(30, 130, 90), 9},  {252, 100, 100, QColor(30, 130, 90), 9},
    {147, 100, 100, QColor(30, 90, 160), 10}, {250, 100, 100, QColor(30, 90, 160), 10},
    {186, 100, 100, QColor(170, 60, 50), 11}, {253, 100, 100, QColor(170, 60, 50), 11},
    {174, 100, 100, QColor(60, 100, 140), 12}, {160, 100, 100, QColor(60, 100, 140), 12},
    {163, 48, 47, QColor(110, 110, 60), 13},  {137, 64, 200, QColor(10, 36, 106), 12},
};

// Draws inside r and leaves the painter's pen and brush changed. All measures are in u, a tenth of
// the tile's width, so a symbol scales with the picture: on a 100 x 100 picture the tile is 88
// wide, u is 8.8 and the pen 5.5.
void drawSymbol(QPainter& p, int symbol, const QRectF& r)
{
    p.setPen(QPen(Qt::white, r.width() / 16.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    const double u = r.width() / 10.0;
    switch (symbol) {
    case 0: // gear: card settings
    case 1:
    case 13:
        p.drawEllipse(c, 2.2 * u, 2.2 * u);
        for (int i = 0; i < 8; ++i) {
            // Saved and restored for each tooth, otherwise the shifts and turns would add up.
            p.save();
            p.translate(c);
            // The symbol number turns the teeth so that the three gears differ. Teeth repeat every
            // 45 degrees: symbol 0 is turned by 0, symbol 1 by 10, and symbol 13 by 130, which
            // looks like 40.
            p.rotate(i * 45.0 + symbol * 10.0);
            p.drawLine(QPointF(0, 2.4 * u), QPointF(0, 3.6 * u));
            p.restore();
        }
        break;
    case 2: // globe: web pages
    case 3:
    case 4:
    case 5:
    case 6:
        p.drawEllipse(c, 3.5 * u, 3.5 * u);
        p.drawEllipse(c, 1.5 * u, 3.5 * u);
        p.drawLine(QPointF(c.x() - 3.5 * u, c.y()), QPointF(c.x() + 3.5 * u, c.y()));
        if (symbol != 2) {
            p.setBrush(Qt::white);
            // The dot at the lower right tells the globes apart: its radius grows from 0.6 u for
            // symbol 3 to 1.5 u for symbol 6, and symbol 2 has none.
            p.drawEllipse(QPointF(c.x() + 2.5 * u, c.y() + 2.5 * u), 0.3 * u * (symbol - 1), 0.3 * u * (symbol - 1));
        }
        break;
    case 7: // certificate with a seal: CA certificates
    case 9:
        p.drawRect(QRectF(c.x() - 3.5 * u, c.y() - 2.5 * u, 7 * u, 5 * u));
        p.drawLine(QPointF(c.x() - 2.5 * u, c.y() - 1 * u), QPointF(c.x() + 1 * u, c.y() - 1 * u));
        p.drawEllipse(QPointF(c.x() + 2 * u, c.y() + 1.2 * u), 0.9 * u, 0.9 * u);
        if (symbol == 9)
            p.drawLine(QPointF(c.x() - 2.5 * u, c.y() + 0.8 * u), QPointF(c.x(), c.y() + 0.8 * u));
        break;
    case 8: // "i": version information
        p.drawEllipse(c, 3.5 * u, 3.5 * u);
        p.drawLine(QPointF(c.x(), c.y() - 0.5 * u), QPointF(c.x(), c.y() + 2 * u));
        // A single point is visible as a round dot because the pen is wide and has round caps.
        p.drawPoint(QPointF(c.x(), c.y() - 2 * u));
        break;
    // The braces are needed: path is initialised here, and the case labels below may not jump past
    // it into its scope.
    case 10: { // two linked computers: connectivity
        p.drawRect(QRectF(c.x() - 4 * u, c.y() - 2.5 * u, 3 * u, 2.5 * u));
        p.drawRect(QRectF(c.x() + 1 * u, c.y() - 2.5 * u, 3 * u, 2.5 * u));
        QPainterPath path(QPointF(c.x() - 2.5 * u, c.y()));
        path.lineTo(c.x() - 2.5 * u, c.y() + 2.5 * u);
        path.lineTo(c.x() + 2.5 * u, c.y() + 2.5 * u);
        path.lineTo(c.x() + 2.5 * u, c.y());
        p.drawPath(path);
        break;
    }
    case 11: // key: PIN change
        p.drawEllipse(QPointF(c.x() - 2 * u, c.y()), 1.5 * u, 1.5 * u);
        p.drawLine(QPointF(c.x() - 0.5 * u, c.y()), QPointF(c.x() + 3.5 * u, c.y()));
        p.drawLine(QPointF(c.x() + 2.5 * u, c.y()), QPointF(c.x() + 2.5 * u, c.y() + 1.5 * u));
        p.drawLine(QPointF(c.x() + 1.2 * u, c.y()), QPointF(c.x() + 1.2 * u, c.y() + 1.2 * u));
        break;
    case 12: // a chip card: card information
    default:
        p.drawRoundedRect(QRectF(c.x() - 4 * u, c.y() - 2.6 * u, 8 * u, 5.2 * u), u, u);
        // Set only after the outline is drawn, so the card stays unfilled and just the chip gets
        // the colour.
        p.setBrush(QColor(230, 190, 80));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(c.x() - 3 * u, c.y() - 1.2 * u, 1.8 * u, 1.4 * u));
        break;
    }
}

QImage draw(const Picture& picture)
{
    QImage image(picture.width, picture.height, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 250));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(picture.width, picture.height);
    // A centred square with a margin of 6 percent, based on the shorter side. For the 64 x 200
    // picture the side is 64, so the tile begins at x 3.84 and y 71.84 and is 56.32 wide.
    const QRectF tile((picture.width - side) / 2 + side * 0.06, (picture.height - side) / 2 + side * 0.06, side * 0.88,
                      side * 0.88);
    p.setPen(Qt::NoPen);
    p.setBrush(picture.colour);
    p.drawRoundedRect(tile, side / 8, side / 8);
    drawSymbol(p, picture.symbol, tile);
    return image;
}

/// An .ico file holding one PNG image.
bool writeIcon(const QImage& image, const QString& file)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return false;
    QByteArray ico;
    // Low byte first, as the icon format wants it; put32 below likewise writes the low word first,
    // so 22 becomes 16 00 00 00 in hex.
    auto put16 = [&ico](int v) { ico.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    auto put32 = [&](int v) {
        put16(v & 0xFFFF);
        put16((v >> 16) & 0xFFFF);
    };
    put16(0);
    put16(1);
    put16(1);
    // Each size has a single byte, so 256 does not fit and is written as 0; the 32 x 32 icons
    // store 32.
    ico.append(char(image.width() >= 256 ? 0 : image.width())).append(char(image.height() >= 256 ? 0 : image.height()));
    ico.append(char(0)).append(char(0));
    put16(1);
    // Bits per pixel, in keeping with the ARGB32 image that main() passes in.
    put16(32);
    put32(png.size());
    // Where the PNG begins: behind the 6-byte header and the one 16-byte directory entry, at 22.
    put32(6 + 16);
    ico.append(png);
    QFile out(file);
    // A short write counts as a failure too.
    return out.open(QIODevice::WriteOnly) && out.write(ico) == ico.size();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTDIR RCFILE\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    std::string rc = "// Drawn by the control panel's picture maker.\n";
    for (const Picture& picture : kPictures) {
        const QString name = QString("picture%1.bmp").arg(picture.number);
        // Saving does not create directories, so OUTDIR has to exist beforehand.
        if (!draw(picture).convertToFormat(QImage::Format_RGB888).save(dir + "/" + name, "BMP"))
            return 1;
        // The script names the file without its directory, so the resource compiler must be able
        // to find OUTDIR by itself.
        rc += std::to_string(picture.number) + " BITMAP \"" + name.toStdString() + "\"\n";
    }
    const Picture icons[] = {{128, 32, 32, QColor(10, 36, 106), 0}, {256, 32, 32, QColor(120, 20, 40), 12}};
    for (const Picture& icon : icons) {
        const QString name = QString("icon%1.ico").arg(icon.number);
        if (!writeIcon(draw(icon).convertToFormat(QImage::Format_ARGB32), dir + "/" + name))
            return 1;
        rc += std::to_string(icon.number) + " ICON \"" + name.toStdString() + "\"\n";
    }
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(rc.data(), static_cast<qint64>(rc.size()));
    return 0;
}
