#pragma once

#include <QString>
#include <QStringList>

namespace systemdtest {

// The control groups of one container: a group of its own in every hierarchy that a systemd inside
// uses, made below the caller's own group before the container starts and removed after it ends.
// Those hierarchies are the unified one (cgroup v2), and where the machine has the hybrid or the
// legacy layout also the named v1 hierarchy "name=systemd", in which such a systemd tracks its units.
//
// systemd-nspawn with --keep-unit runs the container in the group it was started from. Two
// containers started from the same group would share every group their systemd makes
// (/payload/system.slice/NAME.service): a unit's stop in one would try to kill into the other,
// where its own processes survive.
class ContainerGroups
{
public:
    ~ContainerGroups() { remove(); }

    // Makes the groups, named `name`, in every such hierarchy of this machine.
    bool create(const QString& name, QString& error);
    // The files that a process writes its own PID to, to join every group.
    QStringList procsFiles() const;
    // Ends the processes still in the groups and removes them, the groups below them first.
    void remove();

private:
    QStringList m_folders;
};

} // namespace systemdtest
