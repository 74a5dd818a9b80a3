// A tunnel's DNS on Linux: systemd-resolved per link over D-Bus, else resolvconf, else
// /etc/resolv.conf rewritten in place (it may be a bind mount or a file the service may write but not
// replace), the original kept in the state folder.
#include "platform/TunnelDns.h"

#include "log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <net/if.h>
#include <sys/socket.h>

namespace {
const char* const kResolved = "org.freedesktop.resolve1";
const char* const kResolvedPath = "/org/freedesktop/resolve1";
const char* const kResolvedManager = "org.freedesktop.resolve1.Manager";
// Limits each single wait, not a whole operation: applying through resolved makes three calls,
// each with its own limit.
const int kBusTimeoutMs = 5000;

const char* const kResolvConf = "/etc/resolv.conf";
// The note of what is in effect, and the original resolv.conf, in the state folder.
const char* const kNoteFile = "tunnel-dns.state";
const char* const kOriginalFile = "resolv.conf.original";
const char* const kMarker =
    "# Written by the Dravik daemon for its VPN tunnel; the original returns with the tunnel.";

const char* const kApplied = "TunnelDns: the tunnel's DNS (%1) in effect on %2 through %3";
const char* const kReverted = "TunnelDns: the tunnel's DNS on %1 taken back (%2)";
const char* const kLeftover = "TunnelDns: taking back the tunnel DNS that an earlier run left on %1 (%2)";
const char* const kChangedMeanwhile =
    "TunnelDns: /etc/resolv.conf was changed by someone else since; leaving it, dropping the saved original";
const char* const kReapplying = "TunnelDns: systemd-resolved started again, applying the tunnel's DNS anew";

// Marshalled as the D-Bus structure (iay): the address family, then the raw address bytes in
// network order, 4 for IPv4 and 16 for IPv6.
struct ResolvedAddress
{
    int family = AF_INET;
    QByteArray address;
};

// Marshalled as (sb). With `routingOnly` false the domain is also used to complete short names;
// with true it only steers matching lookups to the link.
struct ResolvedDomain
{
    QString domain;
    bool routingOnly = false;
};
} // namespace

// The macro has to stand outside any namespace, which is why the unnamed one is closed and opened
// again around it.
Q_DECLARE_METATYPE(ResolvedAddress)
Q_DECLARE_METATYPE(ResolvedDomain)

namespace {
// The order of the fields is the wire format, so writing and reading must both follow the
// signature that resolved expects.
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedAddress& value)
{
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedAddress& value)
{
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedDomain& value)
{
    argument.beginStructure();
    argument << value.domain << value.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedDomain& value)
{
    argument.beginStructure();
    argument >> value.domain >> value.routingOnly;
    argument.endStructure();
    return argument;
}

// Has to run before one of these types is sent, since QtDBus cannot marshal an unregistered type.
// The static local makes the registration happen once, however often this is called.
void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Asks the bus who owns the name instead of calling the service, so the question itself does not
// start resolved. A missing system bus counts as not running.
bool resolvedRuns()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QLatin1String(kResolved));
    return owned.isValid() && owned.value();
}

// A resolvconf of its own. Where systemd-resolved is installed, `resolvconf` is often resolvectl under
// that name: it hands everything to resolved, so it cannot stand in for a resolved that does not run.
bool resolvconfInstalled()
{
    // The file name is compared after following links: /usr/sbin/resolvconf pointing to
    // /usr/bin/resolvectl ends in "resolvectl" and is not accepted.
    const QString path = QStandardPaths::findExecutable(QStringLiteral("resolvconf"));
    return !path.isEmpty() &&
           QFileInfo(QFileInfo(path).canonicalFilePath()).fileName() != QLatin1String("resolvectl");
}

// Blocks the calling thread until the answer or the time limit. A timeout also arrives as an error
// message, so the one check covers both.
bool callResolved(const QString& member, const QVariantList& arguments, platform::Error& error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kResolved), QLatin1String(kResolvedPath),
                                                       QLatin1String(kResolvedManager), member);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, kBusTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        error = platform::Error::message(
            QStringLiteral("systemd-resolved %1: %2").arg(member, reply.errorMessage()));
        return false;
    }
    return true;
}

// Looked up anew for each use, because a link that is deleted and created again under the same
// name gets a different index. if_nametoindex() returns 0 for an unknown name.
bool linkIndex(const QString& device, int& index, platform::Error& error)
{
    index = int(::if_nametoindex(device.toLocal8Bit().constData()));
    if (index <= 0) {
        error = platform::Error::message(QStringLiteral("no link named %1").arg(device));
        return false;
    }
    return true;
}

// Converts the settings into resolved's types and hands them over in three calls. Each call
// replaces what the link had before, so applying the same settings twice does no harm. The first
// failure ends the chain and leaves the earlier calls in effect.
bool applyResolved(const platform::TunnelDnsSettings& settings, platform::Error& error)
{
    registerTypes();
    int index = 0;
    if (!linkIndex(settings.device, index, error))
        return false;
    QList<ResolvedAddress> servers;
    for (const QHostAddress& server : settings.servers) {
        ResolvedAddress entry;
        if (server.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = server.toIPv4Address();
            entry.family = AF_INET;
            entry.address = QByteArray(4, '\0');
            for (int i = 0; i < 4; ++i)
                entry.address[i] = char((v4 >> (24 - 8 * i)) & 0xff);
        } else {
            const Q_IPV6ADDR v6 = server.toIPv6Address();
            entry.family = AF_INET6;
            entry.address = QByteArray(reinterpret_cast<const char*>(v6.c), 16);
        }
        servers << entry;
    }
    QList<ResolvedDomain> domains;
    for (const QString& domain : settings.domains)
        domains << ResolvedDomain{domain, false};
    // "~." routes every name to this link: the tunnel takes the lookups the gateway would have taken.
    if (settings.defaultRoute)
        domains << ResolvedDomain{QStringLiteral("."), true};
    return callResolved(QStringLiteral("SetLinkDNS"), {index, QVariant::fromValue(servers)}, error) &&
           callResolved(QStringLiteral("SetLinkDomains"), {index, QVariant::fromValue(domains)}, error) &&
           callResolved(QStringLiteral("SetLinkDefaultRoute"), {index, settings.defaultRoute}, error);
}

// Callers must go by the return value: for a vanished link `error` is filled although the result
// is true.
bool revertResolved(const QString& device, platform::Error& error)
{
    int index = 0;
    // A link that is gone took its settings with it.
    if (!linkIndex(device, index, error))
        return true;
    return callResolved(QStringLiteral("RevertLink"), {index}, error);
}

QByteArray resolverText(const platform::TunnelDnsSettings& settings)
{
    QByteArray text;
    for (const QHostAddress& server : settings.servers)
        text += "nameserver " + server.toString().toLatin1() + '\n';
    if (!settings.domains.isEmpty())
        text += "search " + settings.domains.join(QLatin1Char(' ')).toLatin1() + '\n';
    return text;
}

// Adding and deleting have to use the same record name, or the tunnel's entry would stay behind;
// hence the one function for both.
QString resolvconfRecord(const QString& device)
{
    return device + QStringLiteral(".dravik");
}

bool runResolvconf(const QStringList& arguments, const QByteArray& input, platform::Error& error)
{
    QProcess process;
    // Merged so that what the tool prints on its error channel ends up in the message built from
    // readAll().
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("resolvconf"), arguments);
    if (!process.waitForStarted(kBusTimeoutMs)) {
        error = platform::Error::message(QStringLiteral("resolvconf: ") + process.errorString());
        return false;
    }
    process.write(input);
    // With "-a" the tool reads its record up to the end of input, so without closing the channel
    // it would wait until the time limit.
    process.closeWriteChannel();
    // A timeout, a crash and a non-zero exit code are all treated as failure. If the process still
    // runs by then, the QProcess destructor kills it.
    if (!process.waitForFinished(kBusTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = platform::Error::message(
            QStringLiteral("resolvconf %1: %2")
                .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()).trimmed()));
        return false;
    }
    return true;
}

bool readFile(const QString& path, QByteArray& bytes, platform::Error& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = platform::Error::message(path + QStringLiteral(": ") + file.errorString());
        return false;
    }
    bytes = file.readAll();
    return true;
}

// In place: /etc/resolv.conf may be a bind mount, or the only file of /etc that the service may write.
bool writeInPlace(const QString& path, const QByteArray& bytes, platform::Error& error)
{
    QFile file(path);
    // QFile buffers its writes, so a full disk may show only at flush(); without it the function
    // could report success too early.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
        !file.flush()) {
        error = platform::Error::message(path + QStringLiteral(": ") + file.errorString());
        return false;
    }
    return true;
}

// QSaveFile writes a temporary file and renames it on commit(), so a reader finds the old content
// or the whole new one, and a failed write leaves the old file as it was. This suits the state
// folder, where replacing a file is allowed.
bool writeNew(const QString& path, const QByteArray& bytes, platform::Error& error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = platform::Error::message(path + QStringLiteral(": ") + file.errorString());
        return false;
    }
    return true;
}

bool applyFile(const QDir& folder, const platform::TunnelDnsSettings& settings, platform::Error& error)
{
    const QString original = folder.filePath(QLatin1String(kOriginalFile));
    // The first apply keeps the machine's own file; later ones replace only ours.
    if (!QFile::exists(original)) {
        QByteArray bytes;
        // The copy has to be stored before resolv.conf is overwritten; if reading or storing
        // fails, the function returns with resolv.conf untouched.
        if (!readFile(QLatin1String(kResolvConf), bytes, error) || !writeNew(original, bytes, error))
            return false;
    }
    return writeInPlace(QLatin1String(kResolvConf), QByteArray(kMarker) + '\n' + resolverText(settings),
                        error);
}

// Without a saved original there is nothing to undo, and that counts as success, so a repeated
// call is harmless.
bool revertFile(const QDir& folder, platform::Error& error)
{
    const QString original = folder.filePath(QLatin1String(kOriginalFile));
    if (!QFile::exists(original))
        return true;
    QByteArray current;
    QByteArray bytes;
    // Both files are read before anything is written, because writeInPlace() truncates resolv.conf
    // on opening and an unreadable original would then leave it empty.
    if (!readFile(QLatin1String(kResolvConf), current, error) || !readFile(original, bytes, error))
        return false;
    if (current.startsWith(QByteArray(kMarker) + '\n')) {
        if (!writeInPlace(QLatin1String(kResolvConf), bytes, error))
            return false;
    } else {
        logInfo(QLatin1String(kChangedMeanwhile));
    }
    // Reached only after the content is back or was found to belong to someone else. A failed
    // write returns earlier and keeps the copy for another attempt.
    QFile::remove(original);
    return true;
}

QString noteText(platform::TunnelDns::Method method, const QString& device)
{
    return QStringLiteral("method=%1\ndevice=%2\n")
        .arg(QLatin1String(platform::TunnelDns::methodName(method)), device);
}

// Lines with other keys are ignored, and a missing key leaves its output untouched. False means
// that the note could not be opened.
bool readNote(const QDir& folder, QString& method, QString& device)
{
    QFile file(folder.filePath(QLatin1String(kNoteFile)));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Both prefixes are seven characters long, so mid(7) leaves the value: "device=tun0" gives
        // "tun0".
        if (line.startsWith("method="))
            method = QString::fromLatin1(line.mid(7));
        else if (line.startsWith("device="))
            device = QString::fromLatin1(line.mid(7));
    }
    return true;
}

QString describe(const platform::TunnelDnsSettings& settings)
{
    QStringList parts;
    for (const QHostAddress& server : settings.servers)
        parts << server.toString();
    QString text = parts.join(QStringLiteral(", "));
    if (!settings.domains.isEmpty())
        text += QStringLiteral("; ") + settings.domains.join(QStringLiteral(", "));
    if (settings.defaultRoute)
        text += QStringLiteral("; every name");
    return text;
}
} // namespace

namespace platform {

struct TunnelDns::State
{
    // Exists only while resolved is the method in effect; revert() drops it so that a later start
    // of resolved triggers nothing.
    std::unique_ptr<QDBusServiceWatcher> resolvedWatcher;
};

TunnelDns::TunnelDns(const QString& stateFolder, QObject* parent)
    : QObject(parent), m_state(std::make_unique<State>()), m_stateFolder(stateFolder)
{}

// Defaulted here, below the definition of State, because destroying `m_state` needs the complete
// type.
TunnelDns::~TunnelDns() = default;

// These strings are also stored in the note and compared by revertLeftovers(). Changing one would
// make a note written before the change unrecognizable.
const char* TunnelDns::methodName(Method method)
{
    switch (method) {
    case Method::Resolved:
        return "systemd-resolved";
    case Method::Resolvconf:
        return "resolvconf";
    case Method::ResolvConfFile:
        return "/etc/resolv.conf";
    case Method::None:
        break;
    }
    return "none";
}

// Chooses the method, writes the note, applies the settings and only then records them in the
// object. When applying fails, the note stays on disk, so revertLeftovers() can still find what
// was half done.
bool TunnelDns::apply(const TunnelDnsSettings& settings, Error& error)
{
    // Another link, or another way: the old one is taken back first.
    if (m_method != Method::None && m_applied.device != settings.device) {
        // This has to happen before the new note is written, since revert() deletes the note file.
        // A failure is logged and does not stop the new settings from being applied.
        Error ignored;
        if (!revert(ignored))
            logError(ignored.text);
    }
    // The file is the last resort; a running resolved wins over resolvconf because it can keep the
    // tunnel's servers to the tunnel's link.
    Method method = Method::ResolvConfFile;
    if (resolvedRuns())
        method = Method::Resolved;
    else if (resolvconfInstalled())
        method = Method::Resolvconf;

    const QDir folder(m_stateFolder);
    // The note first: a run that dies half-way still leaves word of what to take back.
    if (!QDir().mkpath(m_stateFolder) || !writeNew(folder.filePath(QLatin1String(kNoteFile)),
                                                   noteText(method, settings.device).toUtf8(), error))
        return false;
    bool ok = false;
    switch (method) {
    case Method::Resolved:
        ok = applyResolved(settings, error);
        break;
    case Method::Resolvconf:
        ok = runResolvconf({"-a", resolvconfRecord(settings.device)}, resolverText(settings), error);
        break;
    case Method::ResolvConfFile:
        ok = applyFile(folder, settings, error);
        break;
    case Method::None:
        break;
    }
    if (!ok)
        return false;
    m_method = method;
    m_applied = settings;
    // Created once and kept by later applies on the same device; a second watcher would cause the
    // settings to be applied twice for each start of resolved.
    if (method == Method::Resolved && !m_state->resolvedWatcher) {
        m_state->resolvedWatcher =
            std::make_unique<QDBusServiceWatcher>(QLatin1String(kResolved), QDBusConnection::systemBus(),
                                                  QDBusServiceWatcher::WatchForRegistration);
        connect(m_state->resolvedWatcher.get(), &QDBusServiceWatcher::serviceRegistered, this,
                &TunnelDns::on_resolvedRegistered);
    }
    logInfo(QString::fromLatin1(kApplied).arg(describe(settings), settings.device,
                                              QLatin1String(methodName(method))));
    return true;
}

// A failure is only logged. The method stays Resolved, so the next time the service appears on the
// bus the settings are tried again.
void TunnelDns::on_resolvedRegistered()
{
    if (m_method != Method::Resolved)
        return;
    logInfo(QLatin1String(kReapplying));
    Error error;
    if (!applyResolved(m_applied, error))
        logError(error.text);
}

// Does nothing and succeeds when no settings are in effect, so it can be called more than once.
bool TunnelDns::revert(Error& error)
{
    if (m_method == Method::None)
        return true;
    m_state->resolvedWatcher.reset();
    const Method method = m_method;
    // Cleared before the attempt, so even after a failure a second call returns true at once
    // without trying again.
    m_method = Method::None;
    bool ok = true;
    switch (method) {
    case Method::Resolved:
        ok = revertResolved(m_applied.device, error);
        break;
    case Method::Resolvconf:
        ok = runResolvconf({"-d", resolvconfRecord(m_applied.device), "-f"}, QByteArray(), error);
        break;
    case Method::ResolvConfFile:
        ok = revertFile(QDir(m_stateFolder), error);
        break;
    case Method::None:
        break;
    }
    // Removed whatever the outcome. An original that revertFile() had to keep is still found by
    // revertLeftovers(), which looks for that file as well as for the note.
    QFile::remove(QDir(m_stateFolder).filePath(QLatin1String(kNoteFile)));
    if (ok)
        logInfo(QString::fromLatin1(kReverted).arg(m_applied.device, QLatin1String(methodName(method))));
    return ok;
}

// Works from the state folder alone, without an object. It cannot tell an earlier run from the
// present one, so it has to be called before apply() puts new settings into effect.
bool TunnelDns::revertLeftovers(const QString& stateFolder, Error& error)
{
    const QDir folder(stateFolder);
    QString method;
    QString device;
    const bool noted = readNote(folder, method, device);
    // Either file is enough to act on. With only the original present, `method` stays empty, both
    // branches for the other methods are passed over and the file is restored.
    const bool savedOriginal = QFile::exists(folder.filePath(QLatin1String(kOriginalFile)));
    if (!noted && !savedOriginal)
        return true;
    logInfo(QString::fromLatin1(kLeftover).arg(device, method));
    bool ok = true;
    // If resolved is not running, the call is skipped and `ok` stays true.
    if (method == QLatin1String(methodName(Method::Resolved)) && resolvedRuns())
        ok = revertResolved(device, error);
    else if (method == QLatin1String(methodName(Method::Resolvconf)))
        ok = runResolvconf({"-d", resolvconfRecord(device), "-f"}, QByteArray(), error);
    // A saved original goes back whatever the note says (or when the note never got written).
    if (ok && savedOriginal)
        ok = revertFile(folder, error);
    // After a failure the note stays, so the next call tries again with the same method and
    // device.
    if (ok)
        QFile::remove(folder.filePath(QLatin1String(kNoteFile)));
    return ok;
}

} // namespace platform
