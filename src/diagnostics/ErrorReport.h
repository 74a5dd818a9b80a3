#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class ReportContext;

// One error report for the backend's "/api/error_report" endpoint. The JSON body is built at once.
class ErrorReport
{
public:
    // The upload gives up after this long and counts as failed.
    static const int kUploadTimeoutMs = 30000;

    ErrorReport(const QString& minidumpContent, const ReportContext& context, const QString& errorMessage,
                const QString& logText, int clientId, int userId);

    const QByteArray& body() const { return m_body; }

    // The upload's address, the backend's error-report endpoint (it is posted with a JSON content
    // type and no other header of its own); taken on the reporting thread so that another thread can
    // send to it.
    static QUrl uploadRequest();
    static const char* const kContentType;

    // Posts the body and waits in an event loop of its own. True when the reply finished without a
    // network error within `timeoutMs`.
    bool send(int timeoutMs = kUploadTimeoutMs) const;

private:
    QByteArray m_body;
};

// The log text of a report: two collections of the recent log lines, each percent-encoded.
QString collectErrorLogs();
