#pragma once

#include "ContainerGroups.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// A Debian system booted with systemd as PID 1 in a container of the test's own (systemd-nspawn, a
// private network with only its loopback at first), shared by the suites of this folder: the
// container's root, made once per release and kept in a cache; commands run inside it with nsenter;
// the development backend in its network. Each container has control groups and a machine name of
// its own, so that containers of several suites or runs can run at once.
namespace systemdtest {

struct Result
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray readFile(const QString& path);

// Why this machine cannot run the container (not root, tools missing); empty when it can.
QString unmetNeeds();

// The path of the container's root of the Debian release `suite` (empty: this machine's own),
// made first when the cache ($DRAVIK_CONTAINER_CACHE) holds none for the current package list.
bool containerRoot(const QString& testFiles, QString& root, QString& error, const QString& suite = QString());

// The packages of this source tree (test-packages: this version and the next, signed with the
// development key of `buildFolder`), made once for every suite; `folder` says where they lie.
bool testPackages(const QString& testFiles, const QString& buildFolder, QString& folder, QString& error);

// A booted container: one systemd-nspawn process and the container's PID 1.
class Container
{
public:
    Container();
    ~Container() { shutDown(); }

    // Boots `root` (left unchanged: the container writes to an overlay). The folders of this
    // machine in `readOnlyBinds` are seen inside, read-only, each at a path of its own under
    // /srv/dravik-test: outside /tmp, which a unit with PrivateTmp=yes does not see, wherever the
    // folders lie here. False with `error`; `cannotRun` tells that nspawn itself cannot work on
    // this machine.
    bool boot(const QString& root, const QStringList& readOnlyBinds, const QString& logFile, QString& error,
              bool& cannotRun);
    qint64 leader() const { return m_leader; }
    const QString& machineName() const { return m_name; }
    // Where a path of this machine that lies in one of the bound folders is seen inside; other
    // paths as they are.
    QString inside(const QString& hostPath) const;

    // Runs `command` with bash inside the container, with a clean environment.
    Result run(const QString& command, int timeoutMs = 60000) const;
    // The arguments of nsenter that run `command` as run() does, for a process of the caller's.
    QStringList shell(const QString& command) const;
    // The arguments of nsenter that run a program of this machine inside the container's network.
    QStringList inNetwork(const QString& program, const QStringList& arguments) const;
    Result runInNetwork(const QString& program, const QStringList& arguments, int timeoutMs = 30000) const;
    // A property of a unit inside the container, as `systemctl show --value` gives it.
    QByteArray unitProperty(const QString& unit, const QString& property) const;

    // Starts the development backend in the container's network; its data go to `dataFolder`.
    bool startBackend(QProcess& backend, const QString& program, const QString& buildFolder,
                      const QString& dataFolder, QString& error) const;
    // One call of the development backend's admin interface (admin.py of `testFiles`) in the
    // container's network; the HTTP status, -1 when there is none.
    int backendAdmin(const QString& testFiles, const QString& method, const QString& path,
                     const QByteArray& body) const;
    // The product as a package would place it: the built executable and the updater in one folder
    // (`productFolder`), the backend's address in a drop-in of `unit`.
    bool placeProduct(const QString& productFolder, const QString& unit, const QString& daemon,
                      const QString& testFiles, const QString& buildFolder, QString& error) const;
    // The drop-in of `unit` that points the service at the development backend in the container's
    // network (its certificates in `buildFolder`/dev).
    bool pointAtBackend(const QString& unit, const QString& buildFolder, QString& error) const;

    void shutDown();

private:
    Result runOn(const QStringList& namespaces, const QString& program, const QStringList& arguments,
                 int timeoutMs) const;

    QString m_name;
    ContainerGroups m_groups;
    QList<QPair<QString, QString>> m_binds; // this machine's folder, the path inside
    QProcess m_nspawn;
    qint64 m_leader = 0;
};

void stopProcess(QProcess& process);

// Until `condition` holds or `timeoutMs` has passed: a look a quarter of a second (each look usually
// runs a command in the container), the event loop running in between.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

} // namespace systemdtest
