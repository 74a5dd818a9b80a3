#pragma once

#include <QString>
#include <QStringList>

// A message for the user carried by a status document; stored, never shown by the service.
class ServerMessage
{
public:
    ServerMessage(int id, QString format, QStringList formatArgs);

    int id() const { return m_id; }
    QString format() const { return m_format; }
    QStringList formatArgs() const { return m_formatArgs; }

    QString GetStringKey() const;

private:
    int m_id;
    QString m_format;
    QStringList m_formatArgs;
};
