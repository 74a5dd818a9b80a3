/*
 * Fixes the application name and a UTC time at construction and returns them as report fields,
 * beside a source revision and build type set at compile time.
 */
#include "diagnostics/ReportContext.h"

#ifndef DRAVIK_GIT_REV
#define DRAVIK_GIT_REV "0000000000000000000000000000000000000000"
#endif

namespace {
const char* const kBuildType = "release";
} // namespace

// Without a given time, the moment of construction is used.
ReportContext::ReportContext(const QString& appName) : ReportContext(appName, QDateTime::currentDateTimeUtc())
{}

ReportContext::ReportContext(const QString& appName, const QDateTime& startedAtUtc)
    : m_startedAt(startedAtUtc.toUTC()), m_appName(appName)
{}

QString ReportContext::startedAtText() const
{
    return m_startedAt.toString(Qt::TextDate);
}

QString ReportContext::sourceRevision() const
{
    return QStringLiteral(DRAVIK_GIT_REV);
}

QString ReportContext::buildType() const
{
    return QLatin1String(kBuildType);
}
