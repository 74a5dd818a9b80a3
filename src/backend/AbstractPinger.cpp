#include "backend/AbstractPinger.h"

AbstractPinger::AbstractPinger() : m_timer(std::make_unique<QTimer>())
{
    connect(m_timer.get(), &QTimer::timeout, this, &AbstractPinger::on_timerTick);
}

AbstractPinger::~AbstractPinger() = default;

void AbstractPinger::start()
{
    m_timer->setInterval(m_intervalOverrideMs > 0 ? m_intervalOverrideMs : interval());
    m_timer->start();
    m_running = true;
}

void AbstractPinger::stop()
{
    m_timer->stop();
    m_running = false;
}

void AbstractPinger::on_timerTick()
{
    ping();
}
