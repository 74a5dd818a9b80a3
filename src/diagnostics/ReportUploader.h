#pragma once

#include <QByteArray>
#include <QUrl>

#include <atomic>

class QThread;
class UploadWorker;

// Uploads error reports one after another on a thread of its own, with an HTTP client (CurlMulti) of
// its own, so that a report never makes the reporting thread wait. The reporting thread builds the
// address and the body and hands over only those; nothing of the service is touched over there.
//
// Used from one thread (the one that reports). The upload thread starts with the first report and
// ends with stop(), which gives up the uploads that have not finished.
class ReportUploader
{
public:
    explicit ReportUploader(int waitingLimit = 5);
    ~ReportUploader();
    ReportUploader(const ReportUploader&) = delete;
    ReportUploader& operator=(const ReportUploader&) = delete;

    void setWaitingLimit(int waitingLimit) { m_waitingLimit = waitingLimit; }
    // Whether another report may be handed over: the one on its way and at most `waitingLimit`
    // more may be pending.
    bool hasRoom() const { return m_pending.load() <= m_waitingLimit; }
    // Reports handed over whose upload has not finished.
    int pending() const { return m_pending.load(); }

    // Queues the upload of the JSON `body` to `url`, given up `timeoutMs` after it starts. False when
    // the upload thread cannot be started; nothing is queued then.
    bool enqueue(const QUrl& url, const QByteArray& body, int timeoutMs);

    // Ends the upload thread: the upload on its way is aborted, waiting ones are dropped.
    void stop();

private:
    bool start();

    QThread* m_thread = nullptr;
    UploadWorker* m_worker = nullptr;
    std::atomic<int> m_pending{0};
    int m_waitingLimit;
};
