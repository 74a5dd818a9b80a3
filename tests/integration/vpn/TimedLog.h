#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>

// Records every logged line as "LEVEL: message" with the milliseconds since its creation, so that
// tests can check both the order of lines and the time between them.
class TimedLog
{
public:
    TimedLog();
    ~TimedLog();

    // Index of the first entry from `from` on that starts with `prefix`; -1 when there is none.
    int find(const QString& prefix, int from = 0) const;
    // Like find, spinning the event loop until such an entry arrives or the time is up.
    int waitFor(const QString& prefix, int from = 0, int timeoutMs = 10000);
    int count(const QString& prefix) const;
    qint64 timeOf(int index) const { return m_entries.at(index).first; }
    QString entry(int index) const { return m_entries.at(index).second; }
    int size() const { return m_entries.size(); }
    QString dump() const;

private:
    QElapsedTimer m_clock;
    QList<QPair<qint64, QString>> m_entries;
};
