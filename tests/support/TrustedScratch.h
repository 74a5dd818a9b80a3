#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A folder for programs that the service, or "-i", runs only from a trusted place (owned by root,
// writable by nobody else, not under /tmp, /var/tmp or /home), wherever the sources were cloned:
// below the build folder where that passes the service's own check, else a folder of the test's own
// under /run, which root owns and ordinary users cannot write to. It goes with the object.
//
// A test that does not run as root gets its folder in its own runtime folder ($XDG_RUNTIME_DIR,
// under /run/user) instead, or below the build folder without one: outside the folders the rules
// forbid, but trusted only by rules for its own user.
class TrustedScratch
{
public:
    explicit TrustedScratch(const QString& name);

    bool isValid() const { return m_dir && m_dir->isValid(); }
    QString path() const { return m_dir ? m_dir->path() : QString(); }
    QString filePath(const QString& name) const { return m_dir ? m_dir->filePath(name) : QString(); }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};
