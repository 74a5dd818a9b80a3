/*
 * Turns a few settings into the complete text of a systemd unit, without touching the disk or
 * keeping state between calls. The text builder first checks the settings and quotes the
 * executable path, then asks whether the executable's folder has to stay writable for updates.
 * After that it appends the [Unit], [Service] and [Install] lines in order, taking the confinement
 * part from a static table. The result reaches the caller's string only when every check has
 * passed.
 */
#include "platform/posix/SystemdUnit.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {
// Folders whose content belongs to the operating system's package manager.
const char* const kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot"};

// The confinement of the service, line by line, each with the reason it is there. The service runs
// as root because it configures the network for openvpn (tun device, addresses, routes); everything
// else is taken away as far as the features allow: openvpn's tunnel and routes, the management
// channel and the client channel on loopback, HTTPS to the backend, the shared-memory credential
// block, the data folders with certificates and logs, crash dumps, error reports and the silent
// update. The lines are written into the unit as comments as well, so an administrator reading it
// sees why each one is there.
struct Option
{
    // Has to stay a single line: text() puts one "# " in front of it, so anything after a line
    // break would be read as a setting.
    const char* reason;
    // May hold several settings separated by line breaks; it is copied into the unit as it stands,
    // so "%C" here remains a specifier that systemd expands.
    const char* line;
};

// A feature that needs another socket family, device, capability or system call fails under
// systemd until its entry here allows it. The order inside the system call entry matters: the
// first SystemCallFilter line sets up an allow list and the "~" line then takes calls out of it.
// With EPERM a refused call returns an error instead of killing the process.
const Option kSandbox[] = {
    {"The only privilege the service needs: openvpn creates its tun device and sets addresses and "
     "routes. No other capability exists in the service or its children.",
     "CapabilityBoundingSet=CAP_NET_ADMIN"},
    {"Neither the service nor openvpn nor the updater ever needs to gain privileges through set-uid "
     "programs or file capabilities.",
     "NoNewPrivileges=yes"},
    {"The whole file system is read-only for the service except the folders below.", "ProtectSystem=strict"},
    {"Data (logs, certificates, per-user folders, crash dumps) lives in /var/lib/Dravik, made by "
     "systemd, owner only.",
     "StateDirectory=Dravik\nStateDirectoryMode=0700"},
    {"Temporary files (installer downloads that the updater must still find after the service has "
     "stopped) live in /var/cache/Dravik, not in the private /tmp that ends with the service.",
     "CacheDirectory=Dravik\nCacheDirectoryMode=0700\nEnvironment=TMPDIR=%C/Dravik"},
    {"Files the service creates are readable by root only (keys, logs, dumps).", "UMask=0077"},
    {"No access to home folders: a system service keeps its data under /var/lib.", "ProtectHome=yes"},
    {"A /tmp of its own, invisible to and from other programs.", "PrivateTmp=yes"},
    {"Devices: the pseudo devices and the tun device that openvpn opens; nothing else.",
     "DevicePolicy=closed\nDeviceAllow=/dev/net/tun rw"},
    {"Kernel tunables, modules, kernel log, control groups, clock and host name stay untouched: "
     "openvpn's routes and addresses go through netlink, not /proc/sys.",
     "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
     "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes"},
    {"Mounts stay inside the service's own view of the file system.", "PrivateMounts=yes"},
    {"Only the service's own processes are visible in /proc, and no system information files.",
     "ProtectProc=invisible\nProcSubset=pid"},
    {"Sockets: local (journal, system bus, service manager, name resolution), IPv4/IPv6 (backend, "
     "client channel, openvpn, management channel) and netlink (openvpn's addresses and routes).",
     "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"},
    {"No namespaces, real-time scheduling, set-uid files or personality changes are used.",
     "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes"},
    {"No writable and executable memory: no JIT is used by the service, openvpn or the updater.",
     "MemoryDenyWriteExecute=yes"},
    {"System calls: those of an ordinary system service, plus ptrace, with which the crash handler's "
     "helper reads the crashed process to write its dump; none of the privileged ones.",
     "SystemCallArchitectures=native\nSystemCallFilter=@system-service ptrace\n"
     "SystemCallFilter=~@privileged\nSystemCallErrorNumber=EPERM"},
    {"No kernel keys shared with other services.", "KeyringMode=private"},
};
} // namespace

// Works character by character: /opt/My App/50%/svc becomes "/opt/My App/50%%/svc", quotes
// included. After a false return `word` holds only a partial result and must not be used.
bool SystemdUnit::quotedPath(const QString& path, QString& word)
{
    word = QLatin1Char('"');
    for (const QChar c : path) {
        // A quote or backslash would change where the quoted word ends or how it is read, and a
        // line break, being a control character, would end the setting itself.
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('\'') ||
            c.category() == QChar::Other_Control)
            return false;
        if (c == QLatin1Char('%'))
            word += QLatin1Char('%');
        word += c;
    }
    word += QLatin1Char('"');
    return true;
}

QString SystemdUnit::updateFolder(const QString& executablePath)
{
    // Cleaning comes first so that "..", "." and doubled slashes cannot hide a system folder:
    // /opt/../usr/bin/app yields /usr/bin.
    const QString folder = QFileInfo(QDir::cleanPath(executablePath)).path();
    for (const char* system : kSystemFolders) {
        const QString root = QLatin1String(system);
        // The added slash limits the match to whole folder names: /usr/local/bin is under /usr,
        // while /usrdata is not. For the same reason /lib64 needs its own entry beside /lib.
        if (folder == root || folder.startsWith(root + QLatin1Char('/')))
            return QString();
    }
    // An executable directly in the root would otherwise make ReadWritePaths open the whole file
    // system.
    return folder == QLatin1String("/") ? QString() : folder;
}

bool SystemdUnit::text(const Settings& settings, QString& text, platform::Error& error)
{
    QString exec;
    // A line break would let the rest of the value be read as a setting of its own, and a space
    // would split Documentation into two entries. quotedPath() stands last because it also fills
    // `exec`, which is used below.
    if (settings.description.contains(QLatin1Char('\n')) ||
        settings.documentation.contains(QLatin1Char('\n')) ||
        settings.documentation.contains(QLatin1Char(' ')) || !QDir::isAbsolutePath(settings.executablePath) ||
        !quotedPath(settings.executablePath, exec)) {
        error = platform::Error::message(QStringLiteral("unusable description or executable path"));
        return false;
    }
    const QString folder = updateFolder(settings.executablePath);
    QString writableFolder;
    // An empty folder skips the quoting and leaves `writableFolder` empty, which later drops the
    // ReadWritePaths line.
    if (!folder.isEmpty() && !quotedPath(folder, writableFolder)) {
        error = platform::Error::message(QStringLiteral("unusable executable folder"));
        return false;
    }

    QStringList lines;
    lines << QStringLiteral("[Unit]") << QStringLiteral("Description=") + settings.description;
    if (!settings.documentation.isEmpty())
        lines << QStringLiteral("Documentation=") + settings.documentation;
    // Wants pulls the target in but sets no order, so After is needed as well. With Type=notify
    // the unit counts as started only once the main process reports that it is ready.
    lines << QStringLiteral("# The backend is reached over the network once it is configured.")
          << QStringLiteral("Wants=network-online.target") << QStringLiteral("After=network-online.target")
          << QString() << QStringLiteral("[Service]")
          << QStringLiteral("# Ready once the client channel listens on 127.0.0.1:8712.")
          << QStringLiteral("Type=notify") << QStringLiteral("NotifyAccess=main");
    if (!settings.user.isEmpty())
        lines << QStringLiteral("User=") + settings.user;
    // on-failure leaves a clean exit alone, so a service that ends by itself with code 0 stays
    // stopped. Without FileDescriptorStoreMax systemd would keep no descriptors for the service,
    // as the default is 0.
    lines << QStringLiteral("ExecStart=") + exec
          << QStringLiteral("# A crash, a failed start or a kill brings it back after a pause.")
          << QStringLiteral("Restart=on-failure") << QStringLiteral("RestartSec=5s")
          << QStringLiteral("# The user's session is kept by systemd (in memory) across the service's "
                            "restarts: a crash, a restart or an upgrade costs no sign-in.")
          << QStringLiteral("FileDescriptorStoreMax=4");
    for (const Option& option : kSandbox) {
        lines << QStringLiteral("# ") + QLatin1String(option.reason);
        lines << QLatin1String(option.line);
    }
    // Has to come before [Install], since the setting belongs to [Service]; it is the exception to
    // ProtectSystem=strict in the table.
    if (!writableFolder.isEmpty()) {
        lines << QStringLiteral("# The updater, started by the service, writes the new version into the "
                                "folder the service is installed in.")
              << QStringLiteral("ReadWritePaths=") + writableFolder;
    }
    lines << QString() << QStringLiteral("[Install]")
          << QStringLiteral("# Not enabled by installing; \"systemctl enable\" starts it at boot.")
          << QStringLiteral("WantedBy=multi-user.target");
    text = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    return true;
}
