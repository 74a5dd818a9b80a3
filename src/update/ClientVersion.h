#pragma once

#include <QString>
#include <QVector>

// A client version such as "0.0.14": dotted decimal components, compared number by number
// ("0.0.9" is older than "0.0.14"); a missing component counts as 0 ("1.2" equals "1.2.0").
class ClientVersion
{
public:
    // Invalid unless the text is one or more groups of 1 to 9 decimal digits joined by ".".
    explicit ClientVersion(const QString& text);

    bool isValid() const { return !m_components.isEmpty(); }
    // Negative, zero or positive as this version is older than, equal to or newer than `other`.
    // Both must be valid.
    int compare(const ClientVersion& other) const;
    bool isNewerThan(const ClientVersion& other) const { return compare(other) > 0; }

    // The version this build reports to the backend (clientVersion()), and its text.
    static ClientVersion running();
    static QString runningText();

private:
    QVector<int> m_components;
};
