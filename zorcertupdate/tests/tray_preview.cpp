// Shows the no-connection and idle tray icons of every edition through the agent's tray backend
// on the X display's notification area, then saves a picture of the screen and of the tray.
// Prints one line per icon: its id, where the tray host put it and how many of its pixels carry
// the edition's colour. Exit code 0 when every icon is really on screen.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent_tray.h"
#include "tray_icons.h"

namespace {

void waitFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PICTURE-BASENAME\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QElapsedTimer clock;
    clock.start();
    while (!QSystemTrayIcon::isSystemTrayAvailable() && clock.elapsed() < 10000)
        waitFor(100);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "no notification area on this display\n");
        return 1;
    }
    struct Shown {
        int id;
        QColor colour;
        std::unique_ptr<QMenu> menu;
        std::unique_ptr<zorvak::QtTrayBackend> tray;
    };
    const struct {
        int noConnection, idle;
        QColor colour;
        const char* tip;
    } editions[] = {
        {141, 140, QColor(0x1f, 0x5f, 0xa8), "Zorvak certificate update"},
        {147, 146, QColor(0x5f, 0x6b, 0x7a), "Certificate update"},
        {153, 152, QColor(0x2e, 0x7d, 0x32), "PELLOR Certificate update"},
    };
    std::vector<Shown> shown;
    for (const auto& e : editions) {
        for (int id : {e.noConnection, e.idle}) {
            Shown s{id, id == e.noConnection ? e.colour.lighter(150) : e.colour, std::make_unique<QMenu>(), nullptr};
            s.menu->addAction("Exit");
            s.tray = std::make_unique<zorvak::QtTrayBackend>(s.menu.get());
            s.tray->addIcon(id, e.tip);
            shown.push_back(std::move(s));
            waitFor(150); // the tray host places them in this order
        }
    }
    clock.restart();
    auto allPlaced = [&] {
        for (const Shown& s : shown) {
            if (s.tray->icon().geometry().isEmpty())
                return false;
        }
        return true;
    };
    while (!allPlaced() && clock.elapsed() < 10000)
        waitFor(100);
    waitFor(700);

    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QRect area;
    bool allSeen = true;
    for (const Shown& s : shown) {
        const QRect g = s.tray->icon().geometry();
        area = area.united(g);
        int matching = 0;
        for (int y = g.top(); y <= g.bottom(); ++y) {
            for (int x = g.left(); x <= g.right(); ++x) {
                if (!screen.rect().contains(x, y))
                    continue;
                const QColor c = screen.pixelColor(x, y);
                if (std::abs(c.red() - s.colour.red()) < 24 && std::abs(c.green() - s.colour.green()) < 24 &&
                    std::abs(c.blue() - s.colour.blue()) < 24)
                    ++matching;
            }
        }
        std::printf("icon %d at %d,%d %dx%d: %d pixels of its colour\n", s.id, g.x(), g.y(), g.width(), g.height(),
                    matching);
        allSeen = allSeen && !g.isEmpty() && matching > 0;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    screen.save(base + "-screen.png");
    if (!area.isEmpty()) {
        const QImage tray = screen.copy(area.adjusted(-6, -6, 6, 6));
        tray.scaled(tray.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation).save(base + "-tray.png");
    }
    std::fflush(stdout);
    return allSeen ? 0 : 1;
}
