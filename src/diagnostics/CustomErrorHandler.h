#pragma once

#include <QObject>

class DVException;

// Receives the reportable error conditions of every component: logs them and reports them.
class CustomErrorHandler : public QObject
{
    Q_OBJECT
public:
    static CustomErrorHandler* instance();

    // Takes ownership of the exception; it is released after the signal has been delivered.
    void handle(DVException* exception);

signals:
    void sig_abortExec(DVException* exception);

private:
    CustomErrorHandler() = default;
};
