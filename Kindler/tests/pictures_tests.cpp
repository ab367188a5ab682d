// Picture downloads against local servers: HTTP answers, TLS with trusted and untrusted
// certificates, a failed handshake, and the system proxy.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "pixmap_downloader.h"
#include "testbed/pki/pki.h"
#include "win/testing/private_machine.h"

using zorvak::PixmapDownloader;

namespace {

// Pictures are fetched with PixmapDownloader from PictureServer objects on the loopback address,
// and the signals and picture that result are checked. Server and downloader live in the same
// thread, so the event loop run by download() drives both sides. download() collects the signals
// in order, lets a caller look around while the downloader still exists, and returns an Outcome.
// KindlerPictures sets up a plain HTTP server, and KindlerPicturesTls adds one with a certificate
// from a CA made for the test. A server's answer function, certificate and key must be set before
// the first connection.
struct Reply {
    // Holds the status line and headers, each ended by CRLF, without the closing blank line: the
    // server adds Content-Length and Connection and then ends the head itself.
    QByteArray head;
    QByteArray body;
};

/// A one-request-per-connection HTTP server on 127.0.0.1; with a certificate it speaks TLS,
/// with `garbage` it answers the first bytes of any connection with plain text.
class PictureServer : public QTcpServer {
public:
    // Gets the first line of the request only, without its line end. It must be set unless
    // `garbage` is, since calling an empty std::function throws.
    std::function<Reply(const QByteArray& requestLine)> answer;
    QList<QByteArray> requests; // whole request heads
    QSslCertificate certificate;
    QSslKey key;
    bool garbage = false;

    quint16 start()
    {
        // Port 0 lets the system pick a free port, which serverPort() then reports.
        listen(QHostAddress::LocalHost, 0);
        return serverPort();
    }

protected:
    // Replaces the default handling, so the sockets never enter the server's queue of pending
    // connections; each is served by the lambdas below.
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket* socket;
        if (!certificate.isNull()) {
            auto* tls = new QSslSocket(this);
            tls->setSocketDescriptor(descriptor);
            // Certificate and key have to be in place before the handshake starts. After it,
            // readyRead delivers decrypted bytes, so a client that breaks off the handshake leaves
            // no entry in `requests`.
            tls->setLocalCertificate(certificate);
            tls->setPrivateKey(key);
            tls->startServerEncryption();
            socket = tls;
        } else {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
        // A request may arrive in several pieces, so the bytes are gathered across readyRead
        // calls. The buffer belongs to this connection and is freed when it disconnects.
        auto* buffer = new QByteArray;
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer]() {
            delete buffer;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
            if (garbage) {
                socket->readAll();
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            buffer->append(socket->readAll());
            int end = buffer->indexOf("\r\n\r\n");
            // Without the blank line the head is incomplete; the next readyRead goes on from the
            // same buffer.
            if (end < 0) {
                return;
            }
            QByteArray head = buffer->left(end);
            requests << head;
            Reply r = answer(head.left(head.indexOf("\r\n")));
            socket->write(r.head + "Content-Length: " + QByteArray::number(r.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + r.body);
            // The socket closes only after the pending bytes have been written, so the answer is
            // not cut short.
            socket->disconnectFromHost();
        });
    }
};

QByteArray pngOf(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct Outcome {
    // Kept in order of arrival. Qt defines `signals` as a macro, so the name without the
    // underscore would not work here.
    QStringList signals_;
    QSize size;
    // Stays true when the downloader has no pixmap at all, so that counts as no picture too.
    bool nullPicture = true;
};

Outcome download(const QString& address, std::function<void()> whileAlive = {})
{
    Outcome o;
    PixmapDownloader d;
    QEventLoop loop;
    // This signal does not end the loop, as the outcome is expected after it.
    QObject::connect(&d, &PixmapDownloader::hideAnimation, [&]() { o.signals_ << "hide"; });
    QObject::connect(&d, &PixmapDownloader::imageDownloaded, [&]() {
        o.signals_ << "downloaded";
        loop.quit();
    });
    QObject::connect(&d, &PixmapDownloader::imageDownloadFailed, [&]() {
        o.signals_ << "failed";
        loop.quit();
    });
    // Keeps a silent downloader from blocking the test run. After 20 seconds the loop ends with
    // neither "downloaded" nor "failed" in the list, and the caller's comparison fails.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    d.requestImage(address);
    loop.exec();
    if (d.pixmap()) {
        o.nullPicture = d.pixmap()->isNull();
        o.size = d.pixmap()->size();
    }
    // Runs after the outcome but before `d` is destroyed, so a caller can see state that lasts
    // only as long as the downloader.
    if (whileAlive) {
        whileAlive();
    }
    return o;
}

class KindlerPictures : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Proxy settings of the surrounding environment could otherwise lead requests away from
        // the local server or exempt hosts from the proxy a test sets.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(v);
        }
        server.answer = [](const QByteArray& line) -> Reply {
            // The check looks for the path anywhere in the line, so it also matches when a proxy
            // request carries the full address. The .bmp address gets PNG bytes as well.
            if (line.contains("/ZorLayer/logo.bmp") || line.contains("/Gresk/smartcard.png")) {
                return {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", pngOf(57, 56)};
            }
            if (line.contains("/page.html")) {
                return {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "<html>no picture</html>"};
            }
            return {"HTTP/1.1 404 Not Found\r\n", "missing"};
        };
        port = server.start();
        base = QString("http://127.0.0.1:%1").arg(port);
    }

    PictureServer server;
    quint16 port = 0;
    QString base;
};

TEST_F(KindlerPictures, HttpAnswersGivePicturesOrFailures)
{
    // Listening and closing again yields a port that was free a moment ago and now has no
    // listener, so connecting to it is refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    QString refused = QString("http://127.0.0.1:%1/ZorLayer/logo.bmp").arg(closed.serverPort());
    closed.close();
    // `outcome` and `picture` are separate because a page that is no image still counts as
    // downloaded; only its pixmap is null.
    struct {
        const char* what;
        QString address;
        const char* outcome;
        bool picture;
    } rows[] = {
        {"picture", base + "/ZorLayer/logo.bmp", "downloaded", true},
        {"bank edition's card picture", base + "/Gresk/smartcard.png", "downloaded", true},
        {"page that is no picture", base + "/page.html", "downloaded", false},
        {"not found", base + "/ZorLayer/smartcard.png", "failed", false},
        {"address without scheme", "/ZorLayer/logo.bmp", "failed", false},
        {"connection refused", refused, "failed", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Outcome o = download(r.address);
        EXPECT_EQ(o.signals_, (QStringList{"hide", r.outcome}));
        EXPECT_EQ(!o.nullPicture, r.picture);
        if (r.picture) {
            EXPECT_EQ(o.size, QSize(57, 56));
        }
    }
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(server.requests.isEmpty());
    for (const auto& head : server.requests) {
        EXPECT_TRUE(head.contains("\r\nUser-Agent: Zorvak Kindler")) << head.toStdString();
    }
}

class KindlerPicturesTls : public KindlerPictures {
protected:
    void SetUp() override
    {
        // Must come first: the TLS server copies the answer function that the base class sets.
        KindlerPictures::SetUp();
        caKey = testbed::pki::Key::generateRsa(2048);
        testbed::pki::CertSpec caSpec;
        caSpec.commonName = "Zorvak Test TLS CA";
        caSpec.ca = true;
        ca = testbed::pki::issue(caSpec, caKey);
        auto serverKey = testbed::pki::Key::generateRsa(2048);
        testbed::pki::CertSpec spec;
        spec.commonName = "127.0.0.1";
        spec.cardIdInSubject = false;
        spec.dnsNames = {"localhost"};
        // The tests connect by IP address, so the certificate must list that address for the
        // client's host check to succeed.
        spec.ipAddresses = {"127.0.0.1"};
        spec.extendedKeyUsages = {testbed::pki::kOidServerAuth};
        auto cert = testbed::pki::issue(spec, serverKey, &ca, &caKey);
        tls.certificate = QSslCertificate(QByteArray::fromStdString(cert.pem()));
        tls.key = QSslKey(QByteArray::fromStdString(serverKey.privatePem()), QSsl::Rsa);
        tls.answer = server.answer;
        // A null certificate would make PictureServer speak plain HTTP, and the untrusted case
        // would then fail for the wrong reason.
        ASSERT_FALSE(tls.certificate.isNull());
        ASSERT_FALSE(tls.key.isNull());
        tlsBase = QString("https://127.0.0.1:%1").arg(tls.start());
    }
    // Must be called before the download. The default configuration holds for the whole process,
    // but SetUp makes a new CA key each time, so a CA trusted in one test does not vouch for
    // another test's server.
    void trustTestCa()
    {
        auto config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(QSslCertificate(QByteArray::fromStdString(ca.pem())));
        QSslConfiguration::setDefaultConfiguration(config);
    }

    testbed::pki::Key caKey;
    testbed::pki::Certificate ca;
    PictureServer tls;
    QString tlsBase;
};

TEST_F(KindlerPicturesTls, AnUntrustedServerGivesNoPicture)
{
    Outcome o = download(tlsBase + "/ZorLayer/logo.bmp");
    EXPECT_EQ(o.signals_, (QStringList{"hide", "failed"}));
    // The client gave up during the handshake, before sending any request.
    EXPECT_TRUE(tls.requests.isEmpty());
}

TEST_F(KindlerPicturesTls, ATrustedServerGivesThePicture)
{
    trustTestCa();
    Outcome o = download(tlsBase + "/ZorLayer/logo.bmp");
    EXPECT_EQ(o.signals_, (QStringList{"hide", "downloaded"}));
    EXPECT_EQ(o.size, QSize(57, 56));
    ASSERT_EQ(tls.requests.size(), 1);
    EXPECT_TRUE(tls.requests[0].contains("User-Agent: Zorvak Kindler"));
}

TEST_F(KindlerPictures, AFailedTlsHandshakeIsAFailure)
{
    // The "TLS server" answers the client's hello in plain text: the handshake fails.
    server.garbage = true;
    Outcome o = download(QString("https://127.0.0.1:%1/ZorLayer/logo.bmp").arg(port));
    EXPECT_EQ(o.signals_, (QStringList{"hide", "failed"}));
    EXPECT_TRUE(o.nullPicture);
}

TEST_F(KindlerPictures, TheSystemProxyCarriesTheRequestAndIsUndoneAfterwards)
{
    auto same = [](const QNetworkProxy& a, const QNetworkProxy& b) {
        return a.type() == b.type() && a.hostName() == b.hostName() && a.port() == b.port();
    };
    // A recognisable proxy that differs from the one in http_proxy, so the checks can tell which
    // of the two is in force.
    const QNetworkProxy before(QNetworkProxy::HttpProxy, "proxy.example", 3128);
    QNetworkProxy::setApplicationProxy(before);
    setenv("http_proxy", QString("http://127.0.0.1:%1").arg(port).toLatin1().constData(), 1);
    QNetworkProxy during;
    // The host name need not resolve, because the proxy, here the test server, receives the full
    // address. `during` is read while the downloader is alive.
    Outcome o = download("http://pictures.example/ZorLayer/logo.bmp",
                         [&]() { during = QNetworkProxy::applicationProxy(); });
    EXPECT_EQ(o.signals_, (QStringList{"hide", "downloaded"}));
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_TRUE(server.requests[0].startsWith("GET http://pictures.example/ZorLayer/logo.bmp HTTP/1.1"))
        << server.requests[0].toStdString();
    EXPECT_EQ(during.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(during.hostName(), "127.0.0.1");
    EXPECT_EQ(during.port(), port);
    // By now download() has returned and its downloader is gone, and the earlier proxy must be
    // back.
    EXPECT_TRUE(same(QNetworkProxy::applicationProxy(), before));

    // Without a system proxy the application's proxy stays as it is.
    unsetenv("http_proxy");
    QNetworkProxy untouched;
    // The outcome is ignored; only the application proxy during and after the request matters.
    download("http://127.0.0.1:1/ZorLayer/logo.bmp", [&]() { untouched = QNetworkProxy::applicationProxy(); });
    EXPECT_TRUE(same(untouched, before));
    EXPECT_TRUE(same(QNetworkProxy::applicationProxy(), before));
}

} // namespace
