#include "platform/ProductSettings.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace platform {

namespace {
const char* const kOrganisation = "Dravik";
const char* const kDefaultKey = "Default";
} // namespace

ProductSettings::ProductSettings()
    : m_settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kOrganisation))
{}

bool ProductSettings::exists() const
{
    return QFile::exists(m_settings.fileName());
}

bool ProductSettings::open(Error& error)
{
    // QSettings treats a missing or unreadable file as empty; ask the file system for the reason.
    if (::access(QFile::encodeName(m_settings.fileName()).constData(), R_OK) != 0) {
        error = Error::last();
        return false;
    }
    return true;
}

bool ProductSettings::readDefaultValue(QString& value, Error& error)
{
    if (m_settings.status() != QSettings::NoError) {
        error = Error::fromCode(m_settings.status() == QSettings::AccessError ? EACCES : EINVAL);
        return false;
    }
    const QVariant stored = m_settings.value(QLatin1String(kDefaultKey));
    if (!stored.isValid()) {
        error = Error::fromCode(ENOENT);
        return false;
    }
    // Like the registry value it stands for, the text ends at its first terminator.
    QString text = stored.toString();
    const int terminator = text.indexOf(QChar(0));
    if (terminator >= 0)
        text.truncate(terminator);
    // A folder name that, with its terminator, does not fit a path buffer is refused.
    if (QFile::encodeName(text).size() >= PATH_MAX) {
        error = Error::fromCode(ENAMETOOLONG);
        return false;
    }
    value = text;
    return true;
}

} // namespace platform
