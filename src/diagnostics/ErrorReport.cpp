#include "diagnostics/ErrorReport.h"

#include "backend/BackendConfig.h"
#include "diagnostics/Logger.h"
#include "diagnostics/ReportContext.h"
#include "platform/Descriptors.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>

namespace {
const char* const kEndpointPath = "/api/error_report";
const char* const kContentType = "application/json";
const int kLogLineBudget = 300;
// Uploading needs a socket and the network layer's own threads and wake-up pipes; the framework ends
// the process when it cannot create those, so a process out of descriptors does not try.
const int kDescriptorsForUpload = 16;
const char* const kNoDescriptors = "ErrorReport::send - no file descriptors left, the report is not sent";

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(JsonWriter& writer, const char* key, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    writer.Key(key);
    writer.String(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()));
}

void writeInt(JsonWriter& writer, const char* key, int value)
{
    writer.Key(key);
    writer.Int(value);
}
} // namespace

ErrorReport::ErrorReport(const QString& minidumpContent, const ReportContext& context,
                         const QString& errorMessage, const QString& logText, int clientId, int userId)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writeString(writer, "minidump_content", minidumpContent);
    writeString(writer, "started_at_utc", context.startedAtText());
    writeString(writer, "git_rev", context.sourceRevision());
    writeString(writer, "app_name", context.appName());
    writeString(writer, "build_type", context.buildType());
    writeString(writer, "error_message", errorMessage);
    writeString(writer, "error_logs", logText);
    writeInt(writer, "client_id", clientId);
    writeInt(writer, "user_id", userId);
    writer.EndObject();
    m_body = QByteArray(buffer.GetString(), static_cast<int>(buffer.GetSize()));
}

bool ErrorReport::send(int timeoutMs) const
{
    if (!platform::descriptorsAvailable(kDescriptorsForUpload)) {
        logError(QLatin1String(kNoDescriptors));
        return false;
    }

    // A crash may come before the service has made its application object.
    std::unique_ptr<QCoreApplication> temporaryApp;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "dummy_app";
        static char* argv[] = {name, nullptr};
        temporaryApp = std::make_unique<QCoreApplication>(argc, argv);
    }

    bool delivered = false;
    {
        QEventLoop loop;
        QNetworkAccessManager manager;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);

        QNetworkRequest request(QUrl(backendBaseUrl() + QLatin1String(kEndpointPath), QUrl::TolerantMode));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kContentType));
        std::unique_ptr<QNetworkReply> reply(manager.post(request, m_body));
        timeout.start(timeoutMs);
        if (!reply->isFinished())
            loop.exec();
        if (reply->isFinished()) {
            delivered = reply->error() == QNetworkReply::NoError;
        } else {
            QObject::disconnect(&manager, nullptr, &loop, nullptr);
            reply->abort();
        }
    }
    return delivered;
}

QString collectErrorLogs()
{
    const QString first = Logger::instance()->collectLogs(kLogLineBudget);
    const QString second = Logger::instance()->collectLogs(kLogLineBudget);
    return QString::fromLatin1(QUrl::toPercentEncoding(first) + QUrl::toPercentEncoding(second));
}
