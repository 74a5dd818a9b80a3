/*
 * Holds the content of one status document and owns the machines and messages built from it. The
 * accessors for them lend pointers that end with the DVState, so callers must not delete or
 * outlive them. Until tryParseJson succeeds the values are defaults or a partial result.
 */
#pragma once

#include "state/Machine.h"
#include "state/ServerMessage.h"

#include <QList>
#include <QString>

#include <rapidjson/document.h>

#include <cstdint>

// One parsed status document of the backend.
class DVState
{
public:
    DVState() = default;
    ~DVState();
    // The raw pointers are deleted in the destructor, so a copy would free them a second time.
    DVState(const DVState&) = delete;
    DVState& operator=(const DVState&) = delete;

    bool tryParseJson(const rapidjson::Value& document, int ownClientId);
    bool isNewerThan(const DVState* other) const;

    const QList<Machine*>& connectedMachines() const { return m_connectedMachines; }
    const QList<ServerMessage*>& messages() const { return m_messages; }
    // Null when the document did not list the own client id.
    Machine* ownMachine() const { return m_ownMachine; }
    int maxVpnConnections() const { return m_maxVpnConnections; }
    int currentVpnConnections() const { return m_currentVpnConnections; }
    int maxClientConnections() const { return m_maxClientConnections; }
    int currentClientConnections() const { return m_currentClientConnections; }
    QString vpnAddress() const { return m_vpnAddress; }
    QString vpnStatus() const { return m_vpnStatus; }
    QString statusVersion() const { return m_statusVersion; }
    uint64_t timestamp() const { return m_timestamp; }

private:
    QList<Machine*> m_connectedMachines;
    QList<ServerMessage*> m_messages;
    Machine* m_ownMachine = nullptr;
    int m_maxVpnConnections = 0;
    int m_currentVpnConnections = 0;
    int m_maxClientConnections = 0;
    int m_currentClientConnections = 0;
    QString m_vpnAddress;
    QString m_vpnStatus;
    QString m_statusVersion;
    uint64_t m_timestamp = 0;
};
