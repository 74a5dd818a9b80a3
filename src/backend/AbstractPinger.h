#pragma once

#include "backend/Request.h"

#include <QObject>
#include <QTimer>

#include <memory>

// A poller that sends its one request on every tick of a repeating timer, whatever became of the
// previous send. The first tick comes one interval after start().
//
// A tick that finds no user session stops the timer but leaves isRunning() true ("halted"): a
// caller that starts the pinger only when it is not running leaves it halted until stop().
//
// Trouble with the backend is logged when it changes, not on every tick: the first failed request
// after a success (or after creation) logs one ERROR line with the reason, the first success after
// failures one INFO line.
class AbstractPinger : public QObject
{
    Q_OBJECT
public:
    ~AbstractPinger() override;

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Whether ticks are coming: false when stopped and when halted.
    bool isTicking() const { return m_timer->isActive(); }

    Request* request() const { return m_request.get(); }
    // For tests: a tick period in place of interval(); 0 restores it.
    void setIntervalOverride(int ms) { m_intervalOverrideMs = ms; }

protected:
    AbstractPinger();

    virtual int interval() const = 0;
    virtual void ping() = 0;
    // Takes the request sent on every tick; `name` starts the pinger's log lines.
    void setRequest(std::unique_ptr<Request> request, const char* name);
    // Stops the ticks without clearing the running flag.
    void halt() { m_timer->stop(); }

    std::unique_ptr<Request> m_request;

private slots:
    void on_timerTick();
    void on_requestSucceeded();
    void on_requestFailed();

private:
    std::unique_ptr<QTimer> m_timer;
    bool m_running = false;
    bool m_failing = false;
    const char* m_name = "";
    int m_intervalOverrideMs = 0;
};
