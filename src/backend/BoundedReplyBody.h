#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkReply;

// Collects the body of a reply as it arrives and keeps it within a limit: a reply that declares a
// longer body (Content-Length) is aborted as soon as its headers are in, one whose body grows past
// the limit is aborted when it does. Either way the reply ends with OperationCanceledError and
// refusal() says why. The collector is a child of its reply and goes with it.
class BoundedReplyBody : public QObject
{
    Q_OBJECT
public:
    // How much the network layer buffers for the reply before it waits for the collector.
    static constexpr qint64 kReadBufferSize = 64 * 1024;

    BoundedReplyBody(QNetworkReply* reply, qint64 limit);

    // The collector attached to `reply`, null when there is none.
    static BoundedReplyBody* of(QNetworkReply* reply);

    // The body so far, with whatever the reply still holds.
    QByteArray body();
    // Empty unless the reply was aborted for its size; then the reason, e.g. "the reply declares
    // 5000 bytes, over the limit of 4096".
    QString refusal() const { return m_refusal; }
    qint64 limit() const { return m_limit; }

private slots:
    void on_metaDataChanged();
    void on_readyRead();

private:
    void refuse(const QString& reason);

    QNetworkReply* m_reply;
    qint64 m_limit;
    QByteArray m_body;
    QString m_refusal;
};
