/*
 * Keeps installers as files in one folder and describes them in manifests. The name check stands
 * in front of both reading and writing, so that a name cannot lead out of the folder. Manifests
 * are computed from the stored file at each call, so they follow a replaced installer.
 */
#include "InstallerShelf.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool InstallerShelf::isValidName(const std::string& name)
{
    // The leading dot rule also refuses "." and "..", and "a/b" fails below on its slash.
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

std::string InstallerShelf::pathOf(const std::string& name) const
{
    if (!isValidName(name))
        return {};
    const QFileInfo info(QDir(QString::fromStdString(m_folder)).filePath(QString::fromStdString(name)));
    return info.isFile() ? info.filePath().toStdString() : std::string();
}

std::string InstallerShelf::manifestOf(const std::string& name, const std::string& version) const
{
    const std::string path = pathOf(name);
    if (path.empty())
        return {};
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash digest(QCryptographicHash::Sha512);
    // Reads the open file through to its end in pieces, so a large installer need not fit in
    // memory. For version "1.2" and a 3-byte file the lines carry "1.2", 3 and 128 hex digits.
    if (!digest.addData(&file))
        return {};
    // The form the daemon reads (UpdateManifest), line by line.
    return "format 1\nversion " + version + "\nsize " + std::to_string(file.size()) + "\nsha512 " +
           digest.result().toHex().toStdString() + "\n";
}

bool InstallerShelf::put(const std::string& name, const std::string& content, std::string& error)
{
    if (!isValidName(name)) {
        error = "not a plain file name";
        return false;
    }
    const QDir dir(QString::fromStdString(m_folder));
    QSaveFile file(dir.filePath(QString::fromStdString(name)));
    // An existing file of this name is replaced only when the commit succeeds.
    if (!dir.mkpath(QStringLiteral(".")) || !file.open(QIODevice::WriteOnly) ||
        file.write(content.data(), static_cast<qint64>(content.size())) !=
            static_cast<qint64>(content.size()) ||
        !file.commit()) {
        error = "cannot write " + file.fileName().toStdString();
        return false;
    }
    return true;
}
