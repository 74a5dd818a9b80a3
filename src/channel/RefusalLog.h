#pragma once

#include "channel/RefusalCounter.h"

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// The log lines of refused client connections: an owner's first refusal in full, the rest counted
// and summed up once a window has passed, one line per owner ("... N connections of uid U refused
// in the last 60 s"). A timer runs only while refusals are remembered.
class RefusalLog : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kWindowMs = 60000;

    // `clock`: milliseconds of a steady clock.
    RefusalLog(std::function<qint64()> clock, qint64 windowMs = kWindowMs, QObject* parent = nullptr);

    // One refused connection of `owner` (a user id, or RefusalCounter::kUnknownOwner): `line` is
    // logged at ERROR when it is the owner's first since a quiet window; otherwise it is counted.
    void refused(qint64 owner, const QString& line);
    // One connection of `owner` closed without a look at its user: only counted.
    void closedUnexamined(qint64 owner);

private:
    void note(qint64 owner, const QString* line);
    void on_timerTick();

    std::function<qint64()> m_clock;
    qint64 m_windowMs;
    RefusalCounter m_counter;
    QTimer* m_timer;
};
