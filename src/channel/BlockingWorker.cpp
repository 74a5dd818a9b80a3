#include "channel/BlockingWorker.h"

#include <QRunnable>

#include <utility>

BlockingWorker::BlockingWorker(QObject* parent) : QObject(parent)
{
    m_pool.setMaxThreadCount(1);
}

BlockingWorker::~BlockingWorker()
{
    m_pool.clear();
    // Answers posted meanwhile go with this object.
    m_pool.waitForDone();
}

void BlockingWorker::run(std::function<std::function<void()>()> work)
{
    // The pool outlives no call: the destructor waits for the one under way, so `this` stays valid.
    m_pool.start(QRunnable::create([this, work = std::move(work)] {
        std::function<void()> answer = work();
        QMetaObject::invokeMethod(this, std::move(answer), Qt::QueuedConnection);
    }));
}
