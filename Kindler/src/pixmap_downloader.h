// Fetches one picture (bank logo or card picture) over HTTP(S) through Qt's network access
// manager, honouring the system proxy, and tells its owner by signals whether it arrived.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPixmap>
#include <QSslError>

class QNetworkAccessManager;

namespace zorvak {

class PixmapDownloader : public QObject {
    Q_OBJECT
public:
    explicit PixmapDownloader(QObject* owner = nullptr);
    ~PixmapDownloader() override;

    void requestImage(const QString& address);
    /// The picture of the last finished download, or null.
    QPixmap* pixmap() const { return m_pixmap; }

signals:
    void imageDownloaded();
    void imageDownloadFailed();
    void hideAnimation();

private slots:
    void downloadPixmapFinished();
    void sslErrors(QNetworkReply* pReplyHttp, const QList<QSslError>& errors);
    void errorHttp(QNetworkReply::NetworkError errorHTTP);

private:
    QPixmap* m_pixmap = nullptr;
    QNetworkRequest m_request;
    QNetworkReply* m_reply = nullptr;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkProxy m_savedProxy;
    QNetworkProxy m_pictureProxy;
    QByteArray m_data;
    bool m_failed = false;
};

} // namespace zorvak
