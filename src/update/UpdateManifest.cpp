/*
 * Converts an update manifest between its four-line text and its fields, accepting only one fixed
 * layout when reading. Parsing checks the overall shape first, then each line in order, and stops
 * at the first defect. The output object is written only after the last check, so a refused text
 * leaves it unchanged. Writing validates nothing.
 */
#include "update/UpdateManifest.h"

#include "update/ClientVersion.h"

#include <QList>

namespace {
const int kLines = 4;
const int kMaxSizeDigits = 18; // fits a qint64

bool fail(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

bool allOf(const QByteArray& text, bool (*accept)(char))
{
    for (char c : text) {
        if (!accept(c))
            return false;
    }
    // The loop accepts an empty text, so emptiness is refused here.
    return !text.isEmpty();
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the line "<word> <value>", or a null array when the line has another form.
QByteArray valueOf(const QByteArray& line, const char* word)
{
    const QByteArray prefix = QByteArray(word) + ' ';
    if (!line.startsWith(prefix))
        return QByteArray();
    const QByteArray value = line.mid(prefix.size());
    return value.isEmpty() ? QByteArray() : value;
}
} // namespace

bool UpdateManifest::parse(const QByteArray& text, UpdateManifest& out, QString* reason)
{
    if (text.size() > kMaxTextSize)
        return fail(reason, QStringLiteral("longer than %1 bytes").arg(kMaxTextSize));
    // This guarantees that the last piece of the split is empty, so dropping it loses no content.
    if (!text.endsWith('\n'))
        return fail(reason, QStringLiteral("the last line has no line feed"));
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // the empty piece after the final line feed
    if (lines.size() != kLines)
        return fail(reason, QStringLiteral("%1 lines, not %2").arg(lines.size()).arg(kLines));

    const QByteArray format = valueOf(lines.at(0), "format");
    // Compared as text, so "01" or a trailing carriage return is refused.
    if (format != QByteArray::number(kFormat))
        return fail(reason, QStringLiteral("not format %1").arg(kFormat));

    const QByteArray version = valueOf(lines.at(1), "version");
    if (!ClientVersion(QString::fromLatin1(version)).isValid())
        return fail(reason, QStringLiteral("no dotted decimal version"));

    const QByteArray size = valueOf(lines.at(2), "size");
    // The digit limit keeps toLongLong from overflowing. "007" fails on its leading zero, "+5" on
    // its sign, and "0" only at the last test.
    if (!allOf(size, isDigit) || size.size() > kMaxSizeDigits || (size.size() > 1 && size.at(0) == '0') ||
        size.toLongLong() <= 0)
        return fail(reason, QStringLiteral("no positive decimal size"));

    const QByteArray digest = valueOf(lines.at(3), "sha512");
    // fromHex skips characters that are not hexadecimal, so both tests are needed to be sure of 64
    // decoded bytes.
    if (digest.size() != 2 * kDigestSize || !allOf(digest, isHexDigit))
        return fail(reason, QStringLiteral("no SHA-512 digest of 128 hexadecimal digits"));

    out.m_version = QString::fromLatin1(version);
    out.m_size = size.toLongLong();
    out.m_sha512 = QByteArray::fromHex(digest);
    return true;
}

QByteArray UpdateManifest::toText() const
{
    // toHex writes lower case, so a manifest read with upper-case digits comes back as different
    // bytes; a signature over the received text would not match this one.
    return QByteArrayLiteral("format ") + QByteArray::number(kFormat) + "\nversion " + m_version.toUtf8() +
           "\nsize " + QByteArray::number(m_size) + "\nsha512 " + m_sha512.toHex() + '\n';
}
