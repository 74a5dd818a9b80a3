#pragma once

#include <QString>
#include <QStringList>

// Records every line that the Logger writes while it lives. Lines keep their full form
// ("[time] LEVEL: message"); the helpers match on "LEVEL: message".
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    const QStringList& lines() const { return m_lines; }
    // Messages without the time stamp, as "LEVEL: message".
    QStringList entries() const;
    bool contains(const QString& levelAndMessage) const;
    int count(const QString& levelAndMessage) const;
    // Spins the event loop until a line with this "LEVEL: message" prefix appears.
    bool waitFor(const QString& levelAndMessagePrefix, int timeoutMs = 5000);
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
};
