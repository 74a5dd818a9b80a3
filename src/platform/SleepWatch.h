#pragma once

#include <QObject>

#include <memory>

namespace platform {

// Follows the machine's suspend and resume. While it watches it holds a delay lock on sleep, so that
// a coming suspend waits (briefly) until it has been noted: the lock goes once sig_suspending has
// been emitted and is taken again after the resume. It never refuses a suspend. Where the system
// offers neither the reports nor the lock, a DEBUG line says so and nothing else happens.
class SleepWatch : public QObject
{
    Q_OBJECT
public:
    explicit SleepWatch(QObject* parent = nullptr);
    ~SleepWatch() override;

    void start();
    void stop();
    bool isWatching() const { return m_watching; }
    // Whether the delay lock is held right now.
    bool holdsLock() const;

signals:
    void sig_suspending();
    void sig_resumed();

private slots:
    void on_prepareForSleep(bool suspending);

private:
    void takeLock();
    void releaseLock();

    struct Lock;
    std::unique_ptr<Lock> m_lock;
    bool m_watching = false;
    // Lock requests answered after a stop, or after a newer request, are dropped.
    int m_lockRequest = 0;
};

} // namespace platform
