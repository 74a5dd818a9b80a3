#include "diagnostics/ReportUploader.h"

#include "diagnostics/Logger.h"
#include "platform/Descriptors.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <deque>

namespace {
// Stopping aborts the one upload on its way, which is immediate; the limit only keeps the process
// end from waiting on a network layer that does not return.
const unsigned long kStopWaitMs = 10000;
// As for a report sent at once: the network layer ends the process when it cannot get these.
const int kDescriptorsForUpload = 16;
const char* const kNoDescriptors =
    "ReportUploader - no file descriptors left, a waiting error report is not sent";
} // namespace

// Lives on the upload thread; so do its network access and replies.
class UploadWorker : public QObject
{
public:
    explicit UploadWorker(std::atomic<int>& pending) : m_pending(pending) {}

    void add(const QNetworkRequest& request, const QByteArray& body, int timeoutMs)
    {
        m_waiting.push_back(Upload{request, body, timeoutMs});
        if (!m_reply)
            startNext();
    }

    // Runs on the upload thread as its last work: everything goes before the thread ends.
    void shutDown()
    {
        m_stopping = true;
        m_pending -= int(m_waiting.size());
        m_waiting.clear();
        if (m_reply)
            m_reply->abort(); // finishes it at once
        delete m_manager;
        m_manager = nullptr;
        QThread::currentThread()->quit();
    }

private:
    struct Upload
    {
        QNetworkRequest request;
        QByteArray body;
        int timeoutMs;
    };

    void startNext()
    {
        if (m_stopping || m_waiting.empty())
            return;
        const Upload upload = m_waiting.front();
        m_waiting.pop_front();
        if (!platform::descriptorsAvailable(kDescriptorsForUpload)) {
            // The log belongs to the main thread.
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app, [] { logError(QLatin1String(kNoDescriptors)); }, Qt::QueuedConnection);
            --m_pending;
            startNext();
            return;
        }
        if (!m_manager)
            m_manager = new QNetworkAccessManager(this);
        m_reply = m_manager->post(upload.request, upload.body);
        auto* limit = new QTimer(m_reply);
        limit->setSingleShot(true);
        QNetworkReply* reply = m_reply;
        QObject::connect(limit, &QTimer::timeout, reply, [reply] { reply->abort(); });
        QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
        limit->start(upload.timeoutMs);
    }

    void finished(QNetworkReply* reply)
    {
        // The outcome changes nothing: a report is not retried.
        reply->deleteLater();
        if (reply != m_reply)
            return;
        m_reply = nullptr;
        --m_pending;
        startNext();
    }

    std::atomic<int>& m_pending;
    QNetworkAccessManager* m_manager = nullptr;
    QPointer<QNetworkReply> m_reply;
    std::deque<Upload> m_waiting;
    bool m_stopping = false;
};

ReportUploader::ReportUploader(int waitingLimit) : m_waitingLimit(waitingLimit) {}

ReportUploader::~ReportUploader()
{
    stop();
}

bool ReportUploader::start()
{
    if (m_thread)
        return true;
    auto thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("ErrorReportUpload"));
    auto* worker = new UploadWorker(m_pending);
    worker->moveToThread(thread.get());
    thread->start();
    if (!thread->isRunning()) {
        delete worker;
        return false;
    }
    m_thread = thread.release();
    m_worker = worker;
    return true;
}

bool ReportUploader::enqueue(const QNetworkRequest& request, const QByteArray& body, int timeoutMs)
{
    if (!start())
        return false;
    ++m_pending;
    UploadWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, request, body, timeoutMs] { worker->add(request, body, timeoutMs); },
        Qt::QueuedConnection);
    return true;
}

void ReportUploader::stop()
{
    if (!m_thread)
        return;
    UploadWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->shutDown(); }, Qt::QueuedConnection);
    if (!m_thread->wait(kStopWaitMs)) {
        // Still inside the network layer: the thread and its objects are left to the process end.
        m_thread = nullptr;
        m_worker = nullptr;
        return;
    }
    // The thread has ended: its objects can go from here.
    delete worker;
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
    m_pending = 0;
}
