#include "backend/BoundedReplyBody.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
const char* const kDeclared = "the reply declares %1 bytes, over the limit of %2";
const char* const kTooLong = "the reply body passed the limit of %1 bytes";
} // namespace

BoundedReplyBody::BoundedReplyBody(QNetworkReply* reply, qint64 limit)
    : QObject(reply), m_reply(reply), m_limit(limit)
{
    setObjectName(QStringLiteral("BoundedReplyBody"));
    // Without a bound the network layer reads ahead of the collector as fast as the peer sends.
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &BoundedReplyBody::on_metaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &BoundedReplyBody::on_readyRead);
}

BoundedReplyBody* BoundedReplyBody::of(QNetworkReply* reply)
{
    return reply ? reply->findChild<BoundedReplyBody*>(QStringLiteral("BoundedReplyBody"),
                                                       Qt::FindDirectChildrenOnly)
                 : nullptr;
}

QByteArray BoundedReplyBody::body()
{
    if (m_refusal.isEmpty())
        on_readyRead();
    return m_body;
}

void BoundedReplyBody::on_metaDataChanged()
{
    bool known = false;
    const qlonglong declared = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && declared > m_limit)
        refuse(QString::fromLatin1(kDeclared).arg(declared).arg(m_limit));
}

void BoundedReplyBody::on_readyRead()
{
    if (!m_refusal.isEmpty())
        return;
    // Never take in more than one byte past the limit. What is there is read, not a buffer of the
    // whole room: read(n) allocates n bytes first.
    const qint64 room = qMin(m_reply->bytesAvailable(), m_limit + 1 - m_body.size());
    if (room > 0)
        m_body.append(m_reply->read(room));
    if (m_body.size() > m_limit)
        refuse(QString::fromLatin1(kTooLong).arg(m_limit));
}

void BoundedReplyBody::refuse(const QString& reason)
{
    if (!m_refusal.isEmpty())
        return;
    m_refusal = reason;
    m_body.clear();
    // Ends the reply at once: its finished signal comes from inside this call.
    if (m_reply->isRunning())
        m_reply->abort();
}
