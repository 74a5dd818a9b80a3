#pragma once

#include <QFileDevice>
#include <QString>

// Whole-file text helpers of the data store. A file that cannot be read yields an empty text; a
// file that cannot be written is silently left alone.
QString readTextFile(const QString& path);
void writeTextFile(const QString& path, const QString& text);
// The same, with the file's permissions set before anything is written (for secrets).
void writeTextFile(const QString& path, const QString& text, QFileDevice::Permissions permissions);
