/*
 * Builds a client entry from document text, mapping the status text to a VpnStatus, and can print
 * it for diagnosis.
 */
#include "state/Machine.h"

VpnStatus vpnStatusFromText(const QString& text)
{
    if (text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return On;
    if (text.compare(QLatin1String("pending"), Qt::CaseInsensitive) == 0)
        return Pending;
    return Off;
}

// The second status starts equal to the first and changes only through setSecondStatus.
Machine::Machine(QString name, QString virtualIp, QString vpnStatus, int clientId)
    : m_name(std::move(name)), m_status(vpnStatusFromText(vpnStatus)), m_clientId(clientId),
      m_secondStatus(m_status)
{
    // The address is kept only for On; a Pending or Off machine has an empty virtualIp().
    if (m_status == On)
        m_virtualIp = std::move(virtualIp);
}

QString Machine::dump() const
{
    return QLatin1String("Name ") + m_name + QLatin1Char('\n') + QLatin1String("Virtual IP ") + m_virtualIp +
           QLatin1Char('\n') + QLatin1String("VPN status ") + QString::number(static_cast<int>(m_status)) +
           QLatin1Char('\n') + QLatin1String("Client id ") + QString::number(m_clientId) + QLatin1Char('\n');
}
