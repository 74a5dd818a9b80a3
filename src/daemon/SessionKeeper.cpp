#include "daemon/SessionKeeper.h"

#include "log/Logger.h"
#include "platform/DescriptorStore.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "store/CredentialBlock.h"

#include <array>

namespace {
const char* const kName = "session";
const char* const kRestored =
    "SessionKeeper: the session of user %1 on client %2 carried over from the last run";
const char* const kNoStore =
    "SessionKeeper: no service manager keeps descriptors for the service; sessions end with it";
const char* const kNotKept = "SessionKeeper: the session is not kept across restarts: %1";

// The session as the credential block that the service reads at start (IDs in decimal, the password
// in Base64), in its UTF-16 area.
QByteArray sessionBlock()
{
    const LocalStateHolder* holder = LocalStateHolder::instance();
    Credentials credentials;
    credentials.password = holder->encodedPassword();
    credentials.clientId = QString::number(holder->clientId());
    credentials.userId = QString::number(holder->userId());
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> area{};
    QString error;
    if (!buildStartupCredentialBlock(credentials, area.data(), error))
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char*>(area.data()), int(sizeof(area)));
    area.fill(0);
    return bytes;
}
} // namespace

SessionKeeper::SessionKeeper() = default;

bool SessionKeeper::restore()
{
    QByteArray text;
    if (LocalStateHolder::exists() || !platform::DescriptorStore::take(QLatin1String(kName), text))
        return false;
    const Credentials credentials = parseCredentialBlock(
        credentialBlockText(reinterpret_cast<const char16_t*>(text.constData()), text.size() / 2));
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
    QByteArray text = sessionBlock();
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
