/*
 * Appends entries to one growing text, encoding values but not keys, so a key must not contain a
 * separator itself.
 */
#include "store/KeyValueTextBuilder.h"

#include <QLocale>

void KeyValueTextBuilder::add(const QString& key, const QString& value)
{
    m_text += key;
    m_text += QLatin1Char(',');
    // Encoding turns "a,b#" into "a%2Cb%23", so a value never adds a separator.
    m_text += QString::fromLatin1(value.toUtf8().toPercentEncoding());
    m_text += QLatin1Char('#');
}

void KeyValueTextBuilder::addNumbered(const QString& value)
{
    add(QStringLiteral("KEY") + QString::number(m_counter), value);
    ++m_counter;
}

void KeyValueTextBuilder::addNumbered(bool value)
{
    addNumbered(value ? QStringLiteral("1") : QStringLiteral("0"));
}

void KeyValueTextBuilder::addNumbered(const QDateTime& value)
{
    addNumbered(value.isValid() ? QLocale().toString(value, QLocale::LongFormat) : QString());
}
