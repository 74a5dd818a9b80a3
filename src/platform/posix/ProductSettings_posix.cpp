#include "platform/ProductSettings.h"

#include <QFile>
#include <QSettings>

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace platform {

namespace {
const char* const kOrganisation = "Dravik";
const char* const kDefaultKey = "Default";
} // namespace

SettingRead readProductDefaultValue(QString& value, int& errorCode)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kOrganisation));
    // QSettings treats a missing or unreadable file as empty; ask the file system for the reason.
    if (::access(QFile::encodeName(settings.fileName()).constData(), R_OK) != 0) {
        errorCode = errno;
        return SettingRead::OpenFailed;
    }
    if (settings.status() != QSettings::NoError) {
        errorCode = settings.status() == QSettings::AccessError ? EACCES : EINVAL;
        return SettingRead::ReadFailed;
    }
    const QVariant stored = settings.value(QLatin1String(kDefaultKey));
    if (!stored.isValid()) {
        errorCode = ENOENT;
        return SettingRead::ReadFailed;
    }
    // Like the registry value it stands for, the text ends at its first terminator.
    QString text = stored.toString();
    const int terminator = text.indexOf(QChar(0));
    if (terminator >= 0)
        text.truncate(terminator);
    // A folder name that, with its terminator, does not fit a path buffer is refused.
    if (QFile::encodeName(text).size() >= PATH_MAX) {
        errorCode = ENAMETOOLONG;
        return SettingRead::ReadFailed;
    }
    value = text;
    errorCode = 0;
    return SettingRead::Ok;
}

} // namespace platform
