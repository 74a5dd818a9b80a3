#pragma once

#include "TestHttpsServer.h"

#include <QByteArray>
#include <QList>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A loopback HTTPS backend for every /api/v1/ call whose replies are planned by the test: each
// request takes the next planned reply (status, body, delay, or hang until released), or an empty
// 200 when none is planned. It also records when requests arrive and how many were open at once.
class PlannedBackend
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        int delayMs = 0;
        bool hang = false; // held until release() (or 20 s)
    };

    explicit PlannedBackend(bool untrusted = false) : m_server(untrusted)
    {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        m_server.server().Get(R"(/api/v1/.*)", handler);
        m_server.server().Put(R"(/api/v1/.*)", handler);
        m_server.server().Post(R"(/api/v1/.*)", handler);
        m_server.server().set_keep_alive_max_count(1000000);
        // One thread per connection, kept-alive ones included: enough for a client's bursts of
        // parallel connections plus a few the server has not yet seen closed.
        m_server.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
    }

    ~PlannedBackend()
    {
        release();
        m_server.stop();
    }

    bool start() { return m_server.start(); }
    TestHttpsServer& server() { return m_server; }

    void plan(const QList<Reply>& replies)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_planned = replies;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_planned.clear();
        m_released = false;
        m_arrivals.clear();
        m_received.clear();
        m_open = m_maxOpen = 0;
    }

    // Every request with its body (read in full before the handler runs).
    QList<TestHttpsServer::Received> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    // Milliseconds of the steady clock at which each request arrived.
    QList<qint64> arrivals() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals;
    }

    int maxOpen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maxOpen;
    }

    static qint64 nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res)
    {
        Reply reply;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_arrivals.append(nowMs());
            TestHttpsServer::Received r;
            r.method = QString::fromStdString(req.method);
            r.path = QString::fromStdString(req.path);
            for (const auto& h : req.headers)
                r.headers.insert(QString::fromStdString(h.first).toLower(), QString::fromStdString(h.second));
            r.body = QByteArray::fromStdString(req.body);
            m_received.append(r);
            if (!m_planned.isEmpty())
                reply = m_planned.takeFirst();
            m_maxOpen = std::max(m_maxOpen, ++m_open);
            if (reply.hang)
                m_wake.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
        }
        if (reply.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_open;
        }
        res.status = reply.status;
        if (reply.status == 302)
            res.set_header("Location", "/api/v1/elsewhere");
        res.set_content(reply.body.toStdString(), "application/json");
    }

    TestHttpsServer m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    QList<Reply> m_planned;
    bool m_released = false;
    QList<qint64> m_arrivals;
    QList<TestHttpsServer::Received> m_received;
    int m_open = 0;
    int m_maxOpen = 0;
};
