#include "diagnostics/ErrorReport.h"

#include "backend/BackendConfig.h"
#include "backend/JsonBody.h"
#include "diagnostics/Logger.h"
#include "diagnostics/ReportContext.h"
#include "platform/Descriptors.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {
const char* const kEndpointPath = "/api/error_report";
const char* const kContentType = "application/json";
const int kLogLineBudget = 300;
// Uploading needs a socket and the network layer's own threads and wake-up pipes; the framework ends
// the process when it cannot create those, so a process out of descriptors does not try.
const int kDescriptorsForUpload = 16;
const char* const kNoDescriptors = "ErrorReport::send - no file descriptors left, the report is not sent";
} // namespace

ErrorReport::ErrorReport(const QString& minidumpContent, const ReportContext& context,
                         const QString& errorMessage, const QString& logText, int clientId, int userId)
{
    JsonBody body;
    body.setString("minidump_content", minidumpContent);
    body.setString("started_at_utc", context.startedAtText());
    body.setString("git_rev", context.sourceRevision());
    body.setString("app_name", context.appName());
    body.setString("build_type", context.buildType());
    body.setString("error_message", errorMessage);
    body.setString("error_logs", logText);
    body.setInt("client_id", clientId);
    body.setInt("user_id", userId);
    body.serialize(m_body);
}

QNetworkRequest ErrorReport::uploadRequest()
{
    QNetworkRequest request(QUrl(backendBaseUrl() + QLatin1String(kEndpointPath), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kContentType));
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    return request;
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

        std::unique_ptr<QNetworkReply> reply(manager.post(uploadRequest(), m_body));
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
