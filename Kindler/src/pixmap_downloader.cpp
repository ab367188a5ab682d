/*
 * Downloads one picture at a time and reports the outcome by signals. requestImage drops the reply
 * it still holds, sets the proxy and starts a GET; Qt then calls the slots from the event loop.
 * The error slots emit nothing themselves: they mark or abort the reply, and
 * downloadPixmapFinished turns that into the failure signal.
 */
#include "pixmap_downloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QUrl>

#include "config_unified.h"

namespace zorvak {

PixmapDownloader::PixmapDownloader(QObject* owner) : QObject(owner) {}

PixmapDownloader::~PixmapDownloader()
{
    // The manager is created together with the first saved proxy, so without a request there is
    // nothing to put back.
    if (m_manager) {
        QNetworkProxy::setApplicationProxy(m_savedProxy);
    }
    delete m_pixmap;
}

void PixmapDownloader::requestImage(const QString& address)
{
    m_failed = false;
    if (m_reply) {
        // Disconnected before abort(), since abort() emits finished() and the dropped download
        // would be reported as a failure of the new one.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (m_manager) {
        m_manager->deleteLater();
    }
    m_manager = new QNetworkAccessManager(this);
    m_request = QNetworkRequest();
    m_savedProxy = QNetworkProxy::applicationProxy();

    QString proxy;
    ConfigUnified::instance().systemProxyFor(address.toUtf8(), proxy);
    // "proxy:8080" gives host "proxy" and port "8080". Without a colon the port stays empty and
    // setPort is skipped.
    QString host = proxy.section(':', 0, 0);
    QString port = proxy.contains(':') ? proxy.section(':', 1) : QString();
    m_pictureProxy = QNetworkProxy();
    m_pictureProxy.setType(QNetworkProxy::HttpProxy);
    if (!host.isEmpty()) {
        m_pictureProxy.setHostName(host);
    }
    if (!port.isEmpty()) {
        m_pictureProxy.setPort(static_cast<quint16>(port.toUInt()));
    }
    if (!host.isEmpty()) {
        QNetworkProxy::setApplicationProxy(m_pictureProxy);
    }

    m_request.setUrl(QUrl(address, QUrl::TolerantMode));
    m_request.setRawHeader("User-Agent", "Zorvak Kindler");
    m_reply = m_manager->get(m_request);
    connect(m_reply, &QNetworkReply::finished, this, &PixmapDownloader::downloadPixmapFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this,
            &PixmapDownloader::errorHttp);
    connect(m_manager, &QNetworkAccessManager::sslErrors, this, &PixmapDownloader::sslErrors);
}

void PixmapDownloader::sslErrors(QNetworkReply* pReplyHttp, const QList<QSslError>& errors)
{
    Q_UNUSED(errors);
    // Certificate errors are never ignored: the aborted reply reports a cancelled operation.
    if (pReplyHttp) {
        pReplyHttp->abort();
    }
}

void PixmapDownloader::errorHttp(QNetworkReply::NetworkError errorHTTP)
{
    // A failed handshake is a failure like any other: no picture came from the server asked for.
    m_failed = true;
    if (errorHTTP == QNetworkReply::SslHandshakeFailedError && m_reply) {
        m_reply->abort();
    }
}

void PixmapDownloader::downloadPixmapFinished()
{
    if (!m_reply || m_failed || m_reply->error() != QNetworkReply::NoError) {
        emit hideAnimation();
        emit imageDownloadFailed();
        return;
    }
    // The old picture is deleted only once a new one has arrived, so a pointer from pixmap() stays
    // valid through a failed download but not past the next successful one.
    delete m_pixmap;
    m_pixmap = new QPixmap();
    QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) {
        qDebug("ContentLength %d", length.toInt());
    }
    qDebug("ContentType %s", qPrintable(m_reply->header(QNetworkRequest::ContentTypeHeader).toString()));
    m_data = m_reply->readAll();
    qDebug("Length  Reader %d", m_data.size());
    m_pixmap->loadFromData(m_data);
    emit hideAnimation();
    emit imageDownloaded();
}

} // namespace zorvak
