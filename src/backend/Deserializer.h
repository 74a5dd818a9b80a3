#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Reads the text form written with numbered key-value entries ("KEY0,value#KEY1,value#..."):
// entries by position, values percent-decoded. A malformed entry is reported to the
// CustomErrorHandler and reads as an empty text.
class Deserializer
{
public:
    explicit Deserializer(const QString& text);

    // Entries between "#"; a text that ends in "#" has an empty last entry.
    int Count() const { return m_entries.size(); }
    QString GetString(int index) const;
    bool GetBool(int index) const;
    // Read in the default locale's long date format; null when empty or unreadable.
    QDateTime GetDateTime(int index) const;

private:
    QStringList m_entries;
};
