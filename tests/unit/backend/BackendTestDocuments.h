#pragma once

#include <QByteArray>

// A status document that parses as a session state; `extra` is appended as further members.
inline QByteArray statusDocument(const QByteArray& version, int timestamp, const QByteArray& extra = {})
{
    QByteArray doc = "{\"max_vpn_connections\":1,\"current_vpn_connections\":0,"
                     "\"max_dravik_connections\":1,\"current_dravik_connections\":0,"
                     "\"vpn_status\":\"off\",\"status_version\":\"" +
                     version + "\",\"timestamp\":" + QByteArray::number(timestamp) +
                     ",\"vpn_ip\":null,\"connected_clients\":{}";
    if (!extra.isEmpty())
        doc += "," + extra;
    return doc + "}";
}
