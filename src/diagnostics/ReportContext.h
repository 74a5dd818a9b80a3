#pragma once

#include <QDateTime>
#include <QString>

// Who and when an error report is about: the start (or error) time, the build's source revision,
// the application name and the build type.
class ReportContext
{
public:
    explicit ReportContext(const QString& appName);
    ReportContext(const QString& appName, const QDateTime& startedAtUtc);

    QDateTime startedAtUtc() const { return m_startedAt; }
    // The framework's text form of the start time, e.g. "Sat May 14 09:03:27 2016 GMT".
    QString startedAtText() const;
    QString sourceRevision() const;
    QString appName() const { return m_appName; }
    QString buildType() const;

private:
    QDateTime m_startedAt;
    QString m_appName;
};
