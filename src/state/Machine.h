#pragma once

#include <QObject>
#include <QString>

enum VpnStatus : int
{
    On = 0,
    Off = 1,
    Pending = 2,
};

// "on", "off", "pending" in any letter case; any other text is Off.
VpnStatus vpnStatusFromText(const QString& text);

// One entry of the account's client list in a status document.
class Machine : public QObject
{
    Q_OBJECT
public:
    Machine(QString name, QString virtualIp, QString vpnStatus, int clientId);

    QString name() const { return m_name; }
    QString virtualIp() const { return m_virtualIp; }
    VpnStatus status() const { return m_status; }
    int clientId() const { return m_clientId; }
    VpnStatus secondStatus() const { return m_secondStatus; }
    void setSecondStatus(VpnStatus status) { m_secondStatus = status; }

    QString dump() const;

private:
    QString m_name;
    QString m_virtualIp;
    VpnStatus m_status;
    int m_clientId;
    VpnStatus m_secondStatus;
};
