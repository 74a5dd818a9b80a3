#pragma once

#include <QObject>
#include <QThreadPool>

#include <functional>

// Runs blocking calls (the user database, which may sit on LDAP or sssd) one after another on a
// thread of its own, so that the event loop never waits for them. Each call hands back what is to
// happen with its answer, which then runs on this object's thread.
class BlockingWorker : public QObject
{
    Q_OBJECT
public:
    explicit BlockingWorker(QObject* parent = nullptr);
    // Drops the calls not begun yet and waits for the one under way; their answers are dropped.
    ~BlockingWorker() override;

    // `work` runs on the worker thread; the function that it returns runs afterwards on this
    // object's thread, from its event loop.
    void run(std::function<std::function<void()>()> work);

private:
    QThreadPool m_pool;
};
