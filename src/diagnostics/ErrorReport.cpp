/*
 * Serializes a report to JSON once, in the constructor, so that sending needs only the finished
 * bytes. CustomErrorHandler calls send() while no application object exists and otherwise gives
 * uploadRequest() and body() to its upload thread. send() blocks its caller until the transfer
 * finishes or the time limit passes, and makes a single attempt.
 */
#include "diagnostics/ErrorReport.h"

#include "diagnostics/ReportContext.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "net/CurlMulti.h"
#include "net/HttpTransfer.h"
#include "net/JsonBody.h"
#include "platform/Descriptors.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {
const char* const kEndpointPath = "/api/error_report";
const int kLogLineBudget = 300;
// Uploading needs a socket, the resolver's and the event loop's descriptors; a process out of them
// does not try.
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

const char* const ErrorReport::kContentType = "application/json";

QUrl ErrorReport::uploadRequest()
{
    return QUrl(backendBaseUrl() + QLatin1String(kEndpointPath), QUrl::TolerantMode);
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
        // QCoreApplication keeps references to argc and argv, so they are static and outlive the
        // temporary object.
        static int argc = 1;
        static char name[] = "dummy_app";
        static char* argv[] = {name, nullptr};
        temporaryApp = std::make_unique<QCoreApplication>(argc, argv);
    }

    bool delivered = false;
    {
        // A multi handle of this call's own: the calling thread may be one that has no other use
        // for one (the crash reporter's).
        CurlMulti multi;
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        // Declared last, so it is destroyed before the timer, the loop and the multi handle it was
        // started on; the block closes before temporaryApp is destroyed.
        HttpTransfer transfer(QByteArrayLiteral("POST"), uploadRequest(),
                              {{QByteArrayLiteral("Content-Type"), QByteArray(kContentType)}}, m_body);
        QObject::connect(&transfer, &HttpTransfer::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        transfer.start(&multi);
        timeout.start(timeoutMs);
        // If start() finishes the transfer at once, its quit() comes before exec() and is lost, so
        // the loop would run on until the timeout.
        if (!transfer.isFinished())
            loop.exec();
        // After a timeout the transfer is still unfinished, which makes the result false.
        delivered = transfer.isFinished() && transfer.error() == QNetworkReply::NoError;
    }
    return delivered;
}

QString collectErrorLogs()
{
    const QString first = Logger::instance()->collectLogs(kLogLineBudget);
    const QString second = Logger::instance()->collectLogs(kLogLineBudget);
    // Percent-encoding leaves only ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(first) + QUrl::toPercentEncoding(second));
}
