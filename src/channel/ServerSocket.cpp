#include "channel/ServerSocket.h"

#include "backend/StatePinger.h"
#include "backend/StopSessionRequest.h"
#include "backend/UpdatePinger.h"
#include "channel/RefusalLog.h"
#include "channel/SocketUtils.h"
#include "log/Logger.h"
#include "platform/PeerCredentials.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"
#include "update/SilentUpdater.h"
#include "vpn/VpnConnector.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {
const char* const kLoopbackAddress = "127.0.0.1";
const char* const kAppName = "daemon";

const char* const kAccepted = "CONNECTION_TO_DAEMON_ACCEPTED";
const char* const kRefusedLine = "CONNECTION_TO_DAEMON_REFUSED\n";

const char* const kInitialize = "INITIALIZE";
const char* const kPing = "PING";
const char* const kConnectToVpn = "CONNECT_TO_VPN";
const char* const kDisconnectFromVpn = "DISCONNECT_FROM_VPN";
const char* const kTerminateSession = "TERMINATE_SESSION";
const char* const kForceUpdateNow = "FORCE_UPDATE_NOW";
constexpr int kVisibleInitializeFields = 3;
const char* const kHiddenFields = "/***";
constexpr qint64 kReadBufferBytes = 64 * 1024;

const char* const kSocketInUse = "DvDaemon: socket already in use, ignoring new incoming connection.";
const char* const kNewConnection = "New connection on the server socket";
const char* const kUnexpectedMessage =
    "ServerSocket::processLineFromSocket: unexpected message (local state holder? ";
const char* const kReceivedLine = "ServerSocket::processLineFromSocket: received line: ";
const char* const kReceivedInit = "ServerSocket::processLineFromSocket: received init command with user ID: ";
const char* const kClientDeemedDead = "ServerSocket::on_timerTick: client process %1 deemed dead";
const char* const kSocketDisconnected = "Server socket disconnected";
const char* const kClientDisconnected = "DvDaemon: Client disconnected from socket";
const char* const kUnexpectedSocketError = "DvDaemon: Unexpected socket error: ";
const char* const kLineTooLong =
    "ServerSocket::on_readyRead: incoming line longer than 65536 bytes, closing the client connection.";
const char* const kHttpLine =
    "ServerSocket::on_readyRead: client line looks like HTTP, closing the client connection.";
const char* const kUserNotAllowed =
    "ServerSocket::on_newConnection: refusing a connection from uid %1, who may not drive the service.";
const char* const kUnknownPeer =
    "ServerSocket::on_newConnection: refusing a connection whose user cannot be found.";

static_assert(SocketUtils::kMaxLineBytes == 65536, "the line-length log text names the limit");

// Decimal text as a signed 32-bit value; anything else reads as 0.
int decimal(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// The line as it may appear in the log: an INITIALIZE line carries the password (from its fourth
// field on, when the field count is wrong), which never goes to the log; long lines are cut.
QString loggableLine(const QString& line, const QStringList& fields)
{
    if (fields.first() != QLatin1String(kInitialize) || fields.size() <= kVisibleInitializeFields)
        return SocketUtils::clippedForLog(line);
    return SocketUtils::clippedForLog(
               QStringList(fields.mid(0, kVisibleInitializeFields)).join(QLatin1Char('/'))) +
           QLatin1String(kHiddenFields);
}

QString fromBase64(const QString& text)
{
    return QString::fromUtf8(QByteArray::fromBase64(text.toUtf8()));
}
} // namespace

// The one list of the protocol's commands: both the check whether a client speaks the protocol and
// the dispatch of its lines read it.
const ServerSocket::Command ServerSocket::kCommands[6] = {
    {kInitialize, 6, true,
     [](ServerSocket& server, const QStringList& fields) { server.initialize(fields); }},
    // The watchdog was restarted by the read; nothing else to do.
    {kPing, 1, false, [](ServerSocket&, const QStringList&) {}},
    {kConnectToVpn, 2, false,
     [](ServerSocket& server, const QStringList& fields) { server.connectToVpn(fields.at(1)); }},
    {kDisconnectFromVpn, 1, false,
     [](ServerSocket& server, const QStringList&) { server.disconnectFromVpn(); }},
    {kTerminateSession, 1, false,
     [](ServerSocket& server, const QStringList&) { server.terminateSession(); }},
    {kForceUpdateNow, 1, false, [](ServerSocket& server, const QStringList&) { server.forceUpdateNow(); }},
};

ServerSocket::ServerSocket() : ServerSocket(kPort) {}

ServerSocket::ServerSocket(quint16 port, int watchdogIntervalMs, VpnConnectorSettings vpnSettings,
                           ClientAccessSettings access)
    : m_server(new QTcpServer(this)), m_watchdog(new QTimer(this)),
      m_stopSessionRequest(new StopSessionRequest()), m_access(std::move(access))
{
    connect(m_server, &QTcpServer::newConnection, this, &ServerSocket::on_newConnection);
    // While a batch waits, the listening server takes no more than that from the system.
    m_server->setMaxPendingConnections(kAcceptBatch);
    m_acceptPause = new QTimer(this);
    m_acceptPause->setSingleShot(true);
    connect(m_acceptPause, &QTimer::timeout, this, &ServerSocket::on_newConnection);
    // A port that is taken leaves no client channel: isListening() tells the owner.
    m_server->listen(QHostAddress(QLatin1String(kLoopbackAddress)), port);

    const ClientAccessSettings& accessSettings = m_access.settings();
    m_refusals = new RefusalLog(accessSettings.clock, accessSettings.refusalWindowMs, this);
    connect(&m_access, &ClientAccess::sig_decided, this, &ServerSocket::onAccessDecided);

    m_watchdog->setInterval(watchdogIntervalMs);
    connect(m_watchdog, &QTimer::timeout, this, &ServerSocket::on_timerTick);
    // A session from the credential block polls as after a client's last line.
    if (LocalStateHolder::exists())
        m_watchdog->start();

    if (!vpnSettings.findFreePort)
        vpnSettings.findFreePort = &SocketUtils::findFreePort;
    // Without parent: its own construction starts its work.
    m_vpnConnector = new VpnConnector(std::move(vpnSettings));
    m_updater = new SilentUpdater();
}

ServerSocket::~ServerSocket()
{
    m_vpnConnector->deleteLater();
    m_stopSessionRequest->deleteLater();
    resetClientConnection();
    m_updater->deleteLater();
}

quint16 ServerSocket::serverPort() const
{
    return m_server->serverPort();
}

bool ServerSocket::isListening() const
{
    return m_server->isListening();
}

QString ServerSocket::listenError() const
{
    return m_server->errorString();
}

// New connections are taken a batch at a time, a batch every few milliseconds at most: a flood of
// them costs a bounded share of the processor and leaves the event loop to the client's lines, the
// timers and the answers of lookups. The rest wait in the system's queue, where the owner of none
// is known yet, so none is closed there: root's connection among them is taken a batch later.
void ServerSocket::on_newConnection()
{
    if (m_acceptPause->isActive())
        return;
    while (m_server->hasPendingConnections()) {
        const qint64 now = QDeadlineTimer::current().deadline();
        if (!m_acceptBudget.take(now)) {
            m_acceptPause->start(int(qMax<qint64>(1, m_acceptBudget.untilNextWindow(now))));
            return;
        }
        admitConnection(m_server->nextPendingConnection());
    }
}

// The system names the user behind this very connection at once. Whether that user may drive the
// service may need the user database or logind, whose answer comes later: until then the connection
// waits unread. Connections that cannot wait (the waiting room is full, or the user cannot be looked
// up now) are closed unanswered; refusals are logged once per user and then counted.
void ServerSocket::admitConnection(QTcpSocket* connection)
{
    uint uid = 0;
    if (!platform::tcpPeerUser(connection->localAddress(), connection->localPort(), connection->peerAddress(),
                               connection->peerPort(), uid)) {
        m_refusals->refused(RefusalCounter::kUnknownOwner, QLatin1String(kUnknownPeer));
        refuseConnection(connection);
        return;
    }
    switch (m_access.check(uid)) {
    case ClientAccess::Verdict::Allowed:
        serveConnection(connection);
        return;
    case ClientAccess::Verdict::Refused:
        refuseUser(connection, uid);
        return;
    case ClientAccess::Verdict::Pending:
        if (m_waiting.size() < kMaxWaitingConnections) {
            holdConnection(connection, uid);
            return;
        }
        break;
    case ClientAccess::Verdict::Busy:
        break;
    }
    m_refusals->closedUnexamined(uid);
    connection->abort();
    connection->deleteLater();
}

void ServerSocket::holdConnection(QTcpSocket* connection, uint uid)
{
    // What the client sends meanwhile is kept, up to a bound, for the case that it is served.
    connection->setReadBufferSize(kReadBufferBytes);
    m_waiting.append(WaitingConnection{uid, connection});
    connect(connection, &QTcpSocket::disconnected, this, [this, connection] {
        for (int i = 0; i < m_waiting.size(); ++i) {
            if (m_waiting.at(i).connection == connection) {
                m_waiting.removeAt(i);
                break;
            }
        }
        connection->deleteLater();
    });
}

void ServerSocket::onAccessDecided(uint uid, bool allowed)
{
    QList<QTcpSocket*> decided;
    for (int i = 0; i < m_waiting.size();) {
        if (m_waiting.at(i).uid == uid)
            decided.append(m_waiting.takeAt(i).connection);
        else
            ++i;
    }
    for (QTcpSocket* connection : decided) {
        disconnect(connection, nullptr, this, nullptr);
        if (!allowed)
            refuseUser(connection, uid);
        else
            serveConnection(connection);
    }
}

void ServerSocket::serveConnection(QTcpSocket* connection)
{
    if (connection->state() != QAbstractSocket::ConnectedState) {
        // Its client left while it waited.
        connection->abort();
        connection->deleteLater();
        return;
    }
    if (m_client && m_client->isOpen()) {
        logError(QLatin1String(kSocketInUse));
        refuseConnection(connection);
        return;
    }

    logInfo(QLatin1String(kNewConnection));
    resetClientConnection();
    // Pingers that an earlier client stopped run again: a new connection restarts the watchdog,
    // and a client that has not sent a command yet does not hold them.
    if (m_pingersHeld)
        resumePingers();
    m_client = connection;
    m_clientCommanded = false;
    // Bytes are taken from the system in bounded portions, so that a burst of lines is handled in
    // several reads: memory stays bounded and the watchdog sees the client's activity between them.
    m_client->setReadBufferSize(kReadBufferBytes);
    connect(m_client, &QTcpSocket::disconnected, this, &ServerSocket::on_socketDisconnected);
    connect(m_client, &QAbstractSocket::errorOccurred, this, &ServerSocket::on_socketError);
    connect(m_client, &QTcpSocket::readyRead, this, &ServerSocket::on_readyRead);
    SocketUtils::writeToSocket(m_client, QLatin1String(kAccepted));
    m_watchdog->start();
    // Lines sent while the client waited for its lookup.
    if (m_client->bytesAvailable() > 0)
        on_readyRead();
}

void ServerSocket::refuseUser(QTcpSocket* connection, uint uid)
{
    m_refusals->refused(uid, QString::fromLatin1(kUserNotAllowed).arg(uid));
    refuseConnection(connection);
}

// The newcomer is told so and closed at once, its bytes unread; nothing of it is kept.
void ServerSocket::refuseConnection(QTcpSocket* connection)
{
    connection->write(kRefusedLine);
    connection->flush();
    connection->abort();
    connection->deleteLater();
}

void ServerSocket::on_timerTick()
{
    logInfo(QString::fromLatin1(kClientDeemedDead).arg(m_processId));
    m_watchdog->stop();
    resumePingers();
    resetClientConnection();
}

void ServerSocket::on_socketDisconnected()
{
    logInfo(QLatin1String(kSocketDisconnected));
    resetClientConnection();
}

void ServerSocket::on_socketError(QAbstractSocket::SocketError socketError)
{
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        logDebug(QLatin1String(kClientDisconnected));
    else
        logError(QLatin1String(kUnexpectedSocketError) + QString::number(int(socketError)));
}

void ServerSocket::on_readyRead()
{
    m_watchdog->start();
    if (m_clientCommanded)
        stopPingers();
    handleClientInput(m_client);
}

void ServerSocket::handleClientInput(QIODevice* input)
{
    QTcpSocket* const connection = m_client;
    SocketUtils::readLinesFromSocket(input, m_pendingBytes, m_lines);
    // Taken out of the member first: a line's handling may return to the event loop, where
    // further bytes of this client could arrive.
    const QStringList lines = std::exchange(m_lines, QStringList());
    for (const QString& line : lines) {
        if (SocketUtils::looksLikeHttp(line)) {
            logError(QLatin1String(kHttpLine));
            resetClientConnection();
            return;
        }
        // The pingers wait for a client that speaks the protocol, not for any connection.
        if (!m_clientCommanded && SocketUtils::findCommand(kCommands, SocketUtils::splitFields(line))) {
            m_clientCommanded = true;
            stopPingers();
        }
        processLineFromSocket(line);
    }

    if (m_client == connection && m_pendingBytes.size() > SocketUtils::kMaxLineBytes) {
        logError(QLatin1String(kLineTooLong));
        resetClientConnection();
    }
}

void ServerSocket::processLineFromSocket(const QString& line)
{
    const QStringList fields = SocketUtils::splitFields(line);
    const Command* command = SocketUtils::findCommand(kCommands, fields);
    if (command && command->opensSession) {
        command->handle(*this, fields);
        return;
    }

    // A session-opening word with the wrong field count is as unexpected as any line before a session.
    const bool opensSession =
        std::any_of(std::begin(kCommands), std::end(kCommands), [&fields](const Command& known) {
            return known.opensSession && fields.first() == QLatin1String(known.word);
        });
    const bool holderExists = LocalStateHolder::exists();
    if (!holderExists || opensSession) {
        logError(QLatin1String(kUnexpectedMessage) +
                 (holderExists ? QLatin1String("1") : QLatin1String("0")) + QLatin1String("): ") +
                 loggableLine(line, fields));
        return;
    }

    logDebug(QLatin1String(kReceivedLine) + SocketUtils::clippedForLog(line));
    if (command)
        command->handle(*this, fields);
}

void ServerSocket::initialize(const QStringList& fields)
{
    const int userId = decimal(fields.at(1));
    const int clientId = decimal(fields.at(2));
    const QString password = fromBase64(fields.at(3));
    const QString processName = fromBase64(fields.at(4));
    const QString& processId = fields.at(5);

    logDebug(QLatin1String(kReceivedInit) + SocketUtils::clippedForLog(fields.at(1)) +
             QLatin1String(", client ID: ") + SocketUtils::clippedForLog(fields.at(2)) +
             QLatin1String(", processName: ") + SocketUtils::clippedForLog(processName) +
             QLatin1String(", processId: ") + SocketUtils::clippedForLog(processId));

    if (LocalStateHolder::exists() && LocalStateHolder::instance()->clientId() != clientId)
        terminateSession();

    m_processName = processName;
    // Quoted by the watchdog's log line only.
    m_processId = SocketUtils::clippedForLog(processId);

    if (!LocalStateHolder::exists()) {
        LocalStateHolder::create(userId, clientId, password);
        DataStore::instance()->logToUserFolder(QLatin1String(kAppName));
        // The user's certificates come with the session's state: asked for now, not once the client
        // has fallen silent, so that a connect that follows at once finds them.
        StatePinger::instance()->sendNow();
    }
}

void ServerSocket::terminateSession()
{
    m_watchdog->stop();
    stopPingers();
    sendStopSessionRequest();
    disconnectFromVpn();
    DataStore::instance()->logToCommonFolder(QLatin1String(kAppName));
    LocalStateHolder::destroy();
    DataStore::instance()->resetUserFolder();
}

void ServerSocket::resetClientConnection()
{
    m_processId.clear();
    m_processName.clear();
    // An unfinished line belongs to the connection it came from.
    m_pendingBytes.clear();
    m_clientCommanded = false;
    if (!m_client)
        return;

    // May report the disconnect at once, which enters this function again and completes the reset.
    if (m_client->isOpen())
        m_client->disconnectFromHost();
    if (!m_client)
        return;

    disconnect(m_client, nullptr, this, nullptr);
    m_client->deleteLater();
    m_client = nullptr;
}

void ServerSocket::stopPingers()
{
    m_pingersHeld = true;
    StatePinger::instance()->stop();
    if (UpdatePinger* updates = UpdatePinger::instance())
        updates->stop();
}

void ServerSocket::resumePingers()
{
    m_pingersHeld = false;
    StatePinger* state = StatePinger::instance();
    if (!state->isRunning())
        state->start();
    UpdatePinger* updates = UpdatePinger::instance();
    if (updates && !updates->isRunning())
        updates->start();
}

void ServerSocket::connectToVpn(const QString& address)
{
    m_vpnConnector->connectToVpn(address);
}

void ServerSocket::disconnectFromVpn()
{
    m_vpnConnector->disconnectFromVpn();
}

void ServerSocket::sendStopSessionRequest()
{
    m_stopSessionRequest->addCredentialHeaders();
    m_stopSessionRequest->send();
}

void ServerSocket::forceUpdateNow()
{
    m_updater->forceUpdateNow();
}
