#include "diagnostics/ReportUploader.h"

#include "diagnostics/ErrorReport.h"
#include "log/Logger.h"
#include "net/CurlMulti.h"
#include "net/HttpTransfer.h"
#include "platform/Descriptors.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>

namespace {
// Stopping aborts the one upload on its way, which is immediate; the limit only keeps the process
// end from waiting on a network layer that does not return.
const unsigned long kStopWaitMs = 10000;
// As for a report sent at once.
const int kDescriptorsForUpload = 16;
const char* const kEndedWithoutShutDown = "ReportUploader - the upload thread ended before its last work";
const char* const kNoDescriptors =
    "ReportUploader - no file descriptors left, a waiting error report is not sent";
} // namespace

// Lives on the upload thread; so do its HTTP client and transfers.
class UploadWorker : public QObject
{
public:
    explicit UploadWorker(std::atomic<int>& pending) : m_pending(pending) {}

    void add(const QUrl& url, const QByteArray& body, int timeoutMs)
    {
        m_waiting.push_back(Upload{url, body, timeoutMs});
        if (!m_transfer)
            startNext();
    }

    // Runs on the upload thread as its last work: everything goes before the thread ends.
    void shutDown()
    {
        m_stopping = true;
        m_pending -= int(m_waiting.size());
        m_waiting.clear();
        if (m_transfer)
            m_transfer->abort(); // finishes it at once
        delete m_multi;
        m_multi = nullptr;
        m_shutDown.store(true, std::memory_order_release);
        QThread::currentThread()->quit();
    }

    // For the thread that waited for the upload thread to end, before it deletes the worker. The
    // wait orders everything the upload thread did before the deletion; this says so once more in a
    // way that the thread sanitizer sees (Qt's wait happens inside Qt, which it does not watch).
    bool hasShutDown() const { return m_shutDown.load(std::memory_order_acquire); }

private:
    struct Upload
    {
        QUrl url;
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
        if (!m_multi)
            m_multi = new CurlMulti(this);
        auto* transfer = new HttpTransfer(
            QByteArrayLiteral("POST"), upload.url,
            {{QByteArrayLiteral("Content-Type"), QByteArray(ErrorReport::kContentType)}}, upload.body, this);
        m_transfer = transfer;
        auto* limit = new QTimer(transfer);
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, transfer, [transfer] { transfer->abort(); });
        QObject::connect(transfer, &HttpTransfer::finished, this, [this, transfer] { finished(transfer); });
        limit->start(upload.timeoutMs);
        transfer->start(m_multi);
    }

    void finished(HttpTransfer* transfer)
    {
        // The outcome changes nothing: a report is not retried.
        transfer->deleteLater();
        if (transfer != m_transfer)
            return;
        m_transfer = nullptr;
        --m_pending;
        startNext();
    }

    std::atomic<int>& m_pending;
    CurlMulti* m_multi = nullptr;
    QPointer<HttpTransfer> m_transfer;
    std::deque<Upload> m_waiting;
    bool m_stopping = false;
    std::atomic<bool> m_shutDown{false};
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

bool ReportUploader::enqueue(const QUrl& url, const QByteArray& body, int timeoutMs)
{
    if (!start())
        return false;
    ++m_pending;
    UploadWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, url, body, timeoutMs] { worker->add(url, body, timeoutMs); }, Qt::QueuedConnection);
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
    if (!worker->hasShutDown())
        logError(QLatin1String(kEndedWithoutShutDown));
    delete worker;
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
    m_pending = 0;
}
