#pragma once

#include "TestHttpsServer.h"

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <mutex>

// A backend that takes error reports and answers none until the test lets them go: it hangs as a
// backend that is stuck would, and counts what arrives meanwhile.
class HoldingReportBackend
{
public:
    HoldingReportBackend();
    ~HoldingReportBackend();

    bool start() { return m_server.start(); }
    TestHttpsServer& server() { return m_server; }

    // Reports received so far, answered or not.
    int arrived() const;
    // Their bodies, oldest first.
    QList<QByteArray> bodies() const;
    // Answers the held reports and every later one at once (200).
    void release();

private:
    TestHttpsServer m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QByteArray> m_bodies;
    bool m_released = false;
};
