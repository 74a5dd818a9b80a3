/*
 * Splits the text into entries once, at construction, and takes an entry apart when it is asked
 * for. The bool and date getters build on GetString(), so a bad index or entry is reported there
 * and reads as false or a null date.
 */
#include "backend/Deserializer.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"

#include <QLocale>
#include <QUrl>

namespace {
const char* const kSource = "Deserializer::GetString";
const char* const kInvalidIndex = "invalid index";
const char* const kInvalidPair = "invalid key value pair";

void report(const char* message)
{
    CustomErrorHandler::instance()->handle(new DVCustomException(kSource, message));
}
} // namespace

// An empty text still yields one empty entry, so Count() is then 1.
Deserializer::Deserializer(const QString& text) : m_entries(text.split(QLatin1Char('#'))) {}

QString Deserializer::GetString(int index) const
{
    if (index < 0 || index >= Count()) {
        report(kInvalidIndex);
        return QString();
    }
    // The key is not checked. "KEY0,a%2Cb" splits in two and reads as "a,b", while "KEY0,a,b"
    // splits in three and is rejected.
    const QStringList pair = m_entries.at(index).split(QLatin1Char(','));
    if (pair.size() != 2) {
        report(kInvalidPair);
        return QString();
    }
    return QUrl::fromPercentEncoding(pair.at(1).toUtf8());
}

bool Deserializer::GetBool(int index) const
{
    return GetString(index) == QLatin1String("1");
}

QDateTime Deserializer::GetDateTime(int index) const
{
    const QString text = GetString(index);
    if (text.isEmpty())
        return QDateTime();
    return QLocale().toDateTime(text, QLocale::LongFormat);
}
