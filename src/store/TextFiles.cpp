/*
 * Reads and writes whole files as UTF-8 without reporting failures, so an empty result may mean a
 * missing, unreadable or empty file.
 */
#include "store/TextFiles.h"

#include <QFile>
#include <QTextStream>

QString readTextFile(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

namespace {
void write(const QString& path, const QString& text, const QFileDevice::Permissions* permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    if (permissions)
        file.setPermissions(*permissions);
    QTextStream stream(&file);
    // Set explicitly because readTextFile decodes UTF-8, while the stream's default codec follows
    // the locale.
    stream.setCodec("UTF-8");
    stream << text;
    stream.flush();
    file.close();
}
} // namespace

// Leaves the file's permissions alone.
void writeTextFile(const QString& path, const QString& text)
{
    write(path, text, nullptr);
}

void writeTextFile(const QString& path, const QString& text, QFileDevice::Permissions permissions)
{
    write(path, text, &permissions);
}
