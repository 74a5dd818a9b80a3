#include "daemon/SessionKeeper.h"

#include "log/Logger.h"
#include "platform/DescriptorStore.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "store/CredentialBlock.h"

namespace {
const char* const kName = "session";
const char* const kRestored =
    "SessionKeeper: the session of user %1 on client %2 carried over from the last run";
const char* const kNoStore =
    "SessionKeeper: no service manager keeps descriptors for the service; sessions end with it";
const char* const kNotKept = "SessionKeeper: the session is not kept across restarts: %1";

// The credential block's text form: IDs in decimal, the password in Base64, as the reader takes them.
QByteArray sessionText()
{
    const LocalStateHolder* holder = LocalStateHolder::instance();
    return "PASSWORD," + holder->encodedPassword().toLatin1() + "#CLIENT," +
           QByteArray::number(holder->clientId()) + "#USER," + QByteArray::number(holder->userId()) + '#';
}
} // namespace

SessionKeeper::SessionKeeper() = default;

bool SessionKeeper::restore()
{
    QByteArray text;
    if (LocalStateHolder::exists() || !platform::DescriptorStore::take(QLatin1String(kName), text))
        return false;
    const Credentials credentials = parseCredentialBlock(QString::fromLatin1(text));
    text.fill('\0');
    bool userOk = false;
    bool clientOk = false;
    const int userId = credentials.userId.toInt(&userOk);
    const int clientId = credentials.clientId.toInt(&clientOk);
    if (!userOk || !clientOk || credentials.password.isEmpty())
        return false;
    m_kept = true;
    LocalStateHolder::create(userId, clientId,
                             QString::fromUtf8(QByteArray::fromBase64(credentials.password.toLatin1())));
    logInfo(QString::fromLatin1(kRestored).arg(userId).arg(clientId));
    return true;
}

void SessionKeeper::follow()
{
    if (!platform::DescriptorStore::available()) {
        logDebug(QLatin1String(kNoStore));
        return;
    }
    connect(EventAggregator::instance(), &EventAggregator::sig_sessionOpened, this,
            &SessionKeeper::on_sessionOpened, Qt::UniqueConnection);
    connect(EventAggregator::instance(), &EventAggregator::sig_sessionClosed, this,
            &SessionKeeper::on_sessionClosed, Qt::UniqueConnection);
    if (LocalStateHolder::exists())
        on_sessionOpened();
}

void SessionKeeper::forget()
{
    disconnect(EventAggregator::instance(), nullptr, this, nullptr);
    on_sessionClosed();
}

void SessionKeeper::on_sessionOpened()
{
    QByteArray text = sessionText();
    platform::Error error;
    if (platform::DescriptorStore::put(QLatin1String(kName), text, error))
        m_kept = true;
    else
        logError(QString::fromLatin1(kNotKept).arg(error.text));
    text.fill('\0');
}

void SessionKeeper::on_sessionClosed()
{
    if (!m_kept)
        return;
    m_kept = false;
    platform::DescriptorStore::remove(QLatin1String(kName));
}
