#pragma once

#include <QString>
#include <QStringList>

// One dvctl invocation, read from its arguments (without the program name).
struct DvctlCommand
{
    enum class Kind
    {
        Invalid,
        Help,
        SendLine,         // a protocol line for the daemon
        WriteCredentials, // the shared-memory credential block
    };

    Kind kind = Kind::Invalid;
    QString error;   // why the arguments were refused (Invalid)
    QString line;    // SendLine: the line without its line feed
    QString name;    // the sub-command, for messages ("init", "connect", ...)
    int stayMs = 0;  // SendLine: how long to keep the connection with PING after sending
    int port = 8712; // SendLine
    // WriteCredentials
    QString userId;
    QString clientId;
    QString password;

    // `processId` goes into the INITIALIZE line as the client's process id.
    static DvctlCommand parse(const QStringList& arguments, qint64 processId);
    static QString usage();
};
