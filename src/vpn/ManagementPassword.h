#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QTemporaryDir;

// The password of one openvpn management channel: fresh random text per start, kept in a file
// that only the owner can read, inside a folder that only the owner can enter. openvpn reads the
// file at start; the file goes away as soon as openvpn has accepted the password.
class ManagementPassword
{
public:
    ManagementPassword();
    ~ManagementPassword();

    // Makes a new password and writes its file; false, with an ERROR line, when that fails.
    bool create();
    // Removes the file and its folder; the password itself stays known for the prompt.
    void removeFile();

    QString filePath() const { return m_filePath; }
    QByteArray password() const { return m_password; }

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_filePath;
    QByteArray m_password;
};
