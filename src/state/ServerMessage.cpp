/*
 * Stores a message's id, format and arguments, and maps the id to a string key.
 */
#include "state/ServerMessage.h"

#include "log/Logger.h"

ServerMessage::ServerMessage(int id, QString format, QStringList formatArgs)
    : m_id(id), m_format(std::move(format)), m_formatArgs(std::move(formatArgs))
{}

QString ServerMessage::GetStringKey() const
{
    switch (m_id) {
    case 1:
        return QStringLiteral("DisconnectionIn");
    case 2:
        return QStringLiteral("DisconnectionNow");
    // An unknown id is logged and gives a null string, so callers must handle an empty key.
    default:
        logError(QStringLiteral("ServerMessage::GetStringKey: key out of bounds."));
        return QString();
    }
}
