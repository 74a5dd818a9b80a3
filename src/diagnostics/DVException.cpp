/*
 * Supplies the text that gets logged and reported for an error condition: the virtual message()
 * picks the wording, and byte strings stored at construction are decoded as UTF-8 only when it is
 * called.
 */
#include "diagnostics/DVException.h"

QString DVException::message() const
{
    return QStringLiteral("Unknown dravik exception.");
}

DVCustomException::DVCustomException(const QByteArray& source, const QByteArray& message)
    : m_source(source), m_message(message)
{}

QString DVCustomException::message() const
{
    return QString::fromUtf8(QByteArray("Exception in ") + m_source + ", " + m_message);
}

DVIOException::DVIOException(const QByteArray& source) : m_source(source) {}

QString DVIOException::message() const
{
    return QString::fromUtf8(QByteArray("IO exception in ") + m_source);
}

DVIONotFoundException::DVIONotFoundException(const QByteArray& source, const QByteArray& path)
    : DVIOException(source), m_path(path)
{}

QString DVIONotFoundException::message() const
{
    // Source "Loader" and path "/a" give "IO exception in Loader, file or path not found. Path:
    // /a".
    return QString::fromUtf8(QByteArray("IO exception in ") + m_source +
                             ", file or path not found. Path: " + m_path);
}
