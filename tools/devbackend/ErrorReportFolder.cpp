/*
 * Stores each report body that parses as a JSON object, byte for byte, under a name made from the
 * UTC time and a counter, and lists the files so named.
 */
#include "ErrorReportFolder.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>

#include <rapidjson/document.h>

std::string ErrorReportFolder::store(const std::string& body, std::string& error)
{
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "the body is not a JSON object";
        return {};
    }
    QString name;
    {
        // Only naming needs the lock; writing happens outside it. The counter keeps names apart
        // within one millisecond: the third report of a run ends in "-000003.json".
        std::lock_guard<std::mutex> lock(m_mutex);
        name = QStringLiteral("error_report-%1-%2.json")
                   .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz")))
                   .arg(++m_sequence, 6, 10, QLatin1Char('0'));
    }
    const QDir dir(QString::fromStdString(m_folder));
    QSaveFile file(dir.filePath(name));
    // The file gets its final name only on commit, so a failed write leaves no partial report
    // under it.
    if (!dir.mkpath(QStringLiteral(".")) || !file.open(QIODevice::WriteOnly) ||
        file.write(body.data(), static_cast<qint64>(body.size())) != static_cast<qint64>(body.size()) ||
        !file.commit()) {
        error = "cannot write " + file.fileName().toStdString();
        return {};
    }
    return name.toStdString();
}

std::vector<std::string> ErrorReportFolder::fileNames() const
{
    std::vector<std::string> names;
    const QDir dir(QString::fromStdString(m_folder));
    for (const QString& name :
         dir.entryList({QStringLiteral("error_report-*.json")}, QDir::Files, QDir::Name))
        names.push_back(name.toStdString());
    return names;
}
