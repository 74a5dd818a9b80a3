#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QTemporaryDir;

// The password of one openvpn management channel: fresh random text per start, kept in a file
// that only the owner can read. openvpn reads the file at start. For a child the file lies in a
// folder of its own that only the owner can enter, and goes away as soon as openvpn has accepted the
// password; for a tunnel that outlives the service it is kept in the service's state folder until the
// tunnel ends, so that a later run can take the tunnel over.
class ManagementPassword
{
public:
    ManagementPassword();
    ~ManagementPassword();

    // Makes a new password and writes its file in a temporary folder of its own; false, with an ERROR
    // line, when that fails.
    bool create();
    // Makes a new password and writes it to `filePath` (replacing what is there), where it stays
    // until removeFile(); false, with an ERROR line, when that fails.
    bool createKept(const QString& filePath);
    // Takes the password of a running tunnel from its file; false when it cannot be read.
    bool load(const QString& filePath);
    // Removes the file (and its folder when it has one of its own); the password itself stays known
    // for the prompt.
    void removeFile();

    QString filePath() const { return m_filePath; }
    QByteArray password() const { return m_password; }

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_filePath;
    // The file lies in a folder of the caller's and is removed by removeFile().
    bool m_kept = false;
    QByteArray m_password;
};
