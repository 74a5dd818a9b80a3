#pragma once

#include <QDateTime>
#include <QString>

// Writes text made of entries "key,value#", the value percent-encoded (UTF-8 bytes; letters, digits
// and "-._~" stay as they are). Numbered entries get the keys KEY0, KEY1, ... in the order added.
class KeyValueTextBuilder
{
public:
    void add(const QString& key, const QString& value);

    void addNumbered(const QString& value);
    void addNumbered(const char* value) { addNumbered(QString::fromUtf8(value)); }
    void addNumbered(bool value);
    // The date-time in the default locale's long format; an invalid one gives an empty value.
    void addNumbered(const QDateTime& value);

    QString text() const { return m_text; }

private:
    QString m_text;
    int m_counter = 0;
};
