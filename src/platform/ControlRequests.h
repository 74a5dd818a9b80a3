#pragma once

#include "platform/Error.h"

#include <QObject>

class QSocketNotifier;

namespace platform {

// Turns the operating system's control requests to this process into signals on the main thread:
// the stop request (SIGTERM, SIGINT) and the control codes 0..127 that ServiceManager::sendCommand
// sends. One listener at a time; the default handling returns when it is destroyed.
class ControlRequests : public QObject
{
    Q_OBJECT
public:
    explicit ControlRequests(QObject* parent = nullptr);
    ~ControlRequests() override;

    bool listen(Error& error);

signals:
    void sig_stopRequested();
    void sig_commandReceived(int code);

private slots:
    void on_activated();

private:
    QSocketNotifier* m_notifier = nullptr;
    bool m_listening = false;
};

// Sends control code `code` (0..127) to the process `pid`, as ControlRequests receives it. False
// when the code is out of range or no such process takes it.
bool sendControlCode(qint64 pid, int code);

} // namespace platform
