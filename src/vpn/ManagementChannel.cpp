#include "vpn/ManagementChannel.h"

#include "log/Logger.h"
#include "vpn/ManagementCommands.h"

#include <QTcpSocket>

namespace {
const char* const kConnecting = "Connecting to OVPN control socket on local port ";
const char* const kSending = "VpnConnector: sending management command: ";
const char* const kAnsweringPassword = "VpnConnector: answering OVPN management password prompt";
const char* const kPasswordAccepted = "VpnConnector: OVPN management password accepted";

const QByteArray kPasswordPrompt = QByteArrayLiteral("ENTER PASSWORD:");
const QByteArray kPasswordCorrect = QByteArrayLiteral("SUCCESS: password is correct");
// Longest stretch of management output without a line end that is kept while the password
// exchange is under way; anything longer is not part of it.
const int kGreetingLimit = 4096;
// Longest management line kept once the exchange is done; a longer one is dropped whole (none that
// the connector reads comes near it).
const int kLineLimit = 64 * 1024;
} // namespace

ManagementChannel::ManagementChannel(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QAbstractSocket::stateChanged, this, &ManagementChannel::on_stateChanged);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ManagementChannel::on_error);
    connect(m_socket, &QIODevice::readyRead, this, &ManagementChannel::on_readyRead);
}

ManagementChannel::~ManagementChannel()
{
    disconnect(m_socket, nullptr, this, nullptr);
}

void ManagementChannel::reset(const QByteArray& password)
{
    ++m_generation;
    m_password = password;
    m_phase = PasswordPhase::AwaitingPrompt;
    m_broken = false;
    m_greeting.clear();
    m_tail.clear();
}

void ManagementChannel::open(int port)
{
    logDebug(QLatin1String(kConnecting) + QString::number(port));
    m_broken = false;
    m_socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(port & 0xFFFF), QIODevice::ReadWrite,
                            QAbstractSocket::AnyIPProtocol);
}

void ManagementChannel::close()
{
    m_socket->close();
}

QAbstractSocket::SocketState ManagementChannel::state() const
{
    return m_socket->state();
}

bool ManagementChannel::acceptsCommands() const
{
    // Before openvpn has accepted the password, whatever is sent would be taken as a password. A
    // channel that reported an error (openvpn closing it as it exits) is still Connected while the
    // error is delivered, but takes nothing any more.
    return m_phase == PasswordPhase::Accepted && !m_broken &&
           m_socket->state() == QAbstractSocket::ConnectedState;
}

bool ManagementChannel::send(const QString& command)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        logError(QLatin1String(ManagementCommands::kChannelClosed) + command);
        return false;
    }
    logDebug(QLatin1String(kSending) + command);
    m_socket->write((command + QLatin1Char('\n')).toUtf8());
    return true;
}

void ManagementChannel::on_stateChanged(QAbstractSocket::SocketState newState)
{
    emit sig_stateChanged(newState);
}

void ManagementChannel::on_error(QAbstractSocket::SocketError error)
{
    m_broken = true;
    emit sig_error(error);
}

void ManagementChannel::answerPasswordPrompt()
{
    // The password is never logged.
    logDebug(QLatin1String(kAnsweringPassword));
    m_phase = PasswordPhase::Sent;
    m_socket->write(m_password + '\n');
}

void ManagementChannel::on_readyRead()
{
    const quint64 generation = m_generation;
    bool passwordStep = false;
    while (m_phase != PasswordPhase::Accepted) {
        const QByteArray line = m_socket->readLine();
        if (line.isEmpty())
            break;
        const PasswordPhase before = m_phase;
        readGreeting(line);
        passwordStep = passwordStep || m_phase != before;
    }
    // After the exchange, whatever followed it in the same read is a notice or a command's answer.
    if (m_phase == PasswordPhase::Accepted)
        readLines();
    if (passwordStep && generation == m_generation)
        emit sig_passwordStep();
}

void ManagementChannel::readGreeting(const QByteArray& line)
{
    m_greeting += line;
    if (!m_greeting.endsWith('\n')) {
        // openvpn prompts for the password without a line end; a repeated prompt is not answered.
        if (m_greeting.endsWith(kPasswordPrompt)) {
            if (m_phase == PasswordPhase::AwaitingPrompt &&
                m_socket->state() == QAbstractSocket::ConnectedState)
                answerPasswordPrompt();
            m_greeting.clear();
        } else if (m_greeting.size() > kGreetingLimit) {
            m_greeting.clear();
        }
        return;
    }
    const QByteArray complete = m_greeting.trimmed();
    m_greeting.clear();
    if (m_phase == PasswordPhase::Sent && complete == kPasswordCorrect) {
        logDebug(QLatin1String(kPasswordAccepted));
        m_phase = PasswordPhase::Accepted;
    }
}

void ManagementChannel::readLines()
{
    const quint64 generation = m_generation;
    m_tail += m_socket->readAll();
    int start = 0;
    for (int end = m_tail.indexOf('\n'); end >= 0; end = m_tail.indexOf('\n', start)) {
        QByteArray line = m_tail.mid(start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        const ManagementNotice notice = parseManagementNotice(line);
        if (notice.kind == ManagementNotice::Kind::None)
            emit sig_line(line);
        else
            emit sig_notice(notice);
        // What the line caused may have begun a new attempt, whose exchange starts afresh.
        if (generation != m_generation)
            return;
    }
    m_tail.remove(0, start);
    if (m_tail.size() > kLineLimit)
        m_tail.clear();
}
