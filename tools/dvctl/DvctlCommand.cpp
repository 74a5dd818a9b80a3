/*
 * Turns the words of a command line into one DvctlCommand value, without opening a connection or
 * writing the credential block. Leading options are consumed first, then one word is taken as the
 * command, and what is left is checked against what that command accepts. The first broken rule
 * ends the parse with an Invalid value that carries the reason. Otherwise the value holds a
 * finished protocol line with its fields joined by "/", or the credentials as typed for the caller
 * to write.
 */
#include "DvctlCommand.h"

#include <QRegularExpression>

namespace {
const char* const kProcessName = "dvctl";
const char* const kUsage =
    "usage: dvctl [--stay SECONDS] [--port PORT] COMMAND\n"
    "\n"
    "Commands for the daemon on 127.0.0.1 (it answers only whether it accepts the connection):\n"
    "  init USER CLIENT PASSWORD   sign in user USER as client CLIENT\n"
    "  connect ADDRESS             bring a tunnel up to the VPN server ADDRESS\n"
    "  disconnect                  take the tunnel down\n"
    "  terminate                   end the user's session\n"
    "  force-update                install the held update now\n"
    "  ping                        keep-alive only\n"
    "Without the daemon:\n"
    "  write-credentials USER CLIENT PASSWORD\n"
    "                              write the credential block that the daemon reads at start-up\n"
    "                              (shared memory /DravikSharedMemory)\n"
    "\n"
    "--stay SECONDS keeps the connection open for that long after the command, with a PING every\n"
    "second, so that the daemon's own polling stays paused meanwhile.\n"
    "Exit status: 0 sent, 1 refused by the daemon, 2 wrong arguments, 3 no daemon or lost connection.\n";

// Both tests are needed: toInt() limits the value to the range of an int, and the pattern rules
// out a sign. "2147483648" fails the first test; "-5" passes it and fails the second.
bool isDecimalId(const QString& text)
{
    bool ok = false;
    text.toInt(&ok);
    return ok && QRegularExpression(QStringLiteral("^[0-9]+$")).match(text).hasMatch();
}

// A field of a protocol line: no separator, no line end.
bool fitsInField(const QString& text)
{
    return !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\n')) &&
           !text.contains(QLatin1Char('\r'));
}

// Starts from a fresh value, so options read before the mistake do not travel with the refusal.
// The kind stays Invalid by its default.
DvctlCommand invalid(const QString& why)
{
    DvctlCommand command;
    command.error = why;
    return command;
}

// Encodes the UTF-8 bytes, so characters outside Latin-1 survive; the result itself is plain
// ASCII. "dvctl" becomes "ZHZjdGw=".
QString base64(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}
} // namespace

DvctlCommand DvctlCommand::parse(const QStringList& arguments, qint64 processId)
{
    DvctlCommand command;
    QStringList words = arguments;
    // Options count only in front of the command. In "ping --stay 5" the loop stops at "ping", and
    // the two words behind it are then refused as arguments.
    while (!words.isEmpty() && words.first().startsWith(QLatin1String("--"))) {
        const QString option = words.takeFirst();
        if (option == QLatin1String("--help")) {
            command.kind = Kind::Help;
            return command;
        }
        if (option != QLatin1String("--stay") && option != QLatin1String("--port"))
            return invalid(QStringLiteral("unknown option ") + option);
        bool ok = false;
        // With no word left, `ok` stays false, so a trailing "--stay" is refused by the same test
        // as "--stay abc".
        const int value = words.isEmpty() ? -1 : words.takeFirst().toInt(&ok);
        if (option == QLatin1String("--stay")) {
            // The limit of one day also keeps the product below inside an int: 86400 * 1000 is
            // 86400000, far under 2147483647.
            if (!ok || value < 0 || value > 24 * 3600)
                return invalid(QStringLiteral("--stay takes a number of seconds"));
            command.stayMs = value * 1000;
        } else {
            if (!ok || value < 1 || value > 65535)
                return invalid(QStringLiteral("--port takes a TCP port"));
            command.port = value;
        }
    }
    if (words.isEmpty())
        return invalid(QStringLiteral("no command"));

    command.name = words.takeFirst();
    struct Simple
    {
        const char* name;
        const char* line;
    };
    static const Simple simple[] = {{"disconnect", "DISCONNECT_FROM_VPN"},
                                    {"terminate", "TERMINATE_SESSION"},
                                    {"force-update", "FORCE_UPDATE_NOW"},
                                    {"ping", "PING"}};
    for (const Simple& s : simple) {
        if (command.name != QLatin1String(s.name))
            continue;
        // Checked once the name has matched, so the message can name the command.
        if (!words.isEmpty())
            return invalid(command.name + QStringLiteral(" takes no arguments"));
        command.kind = Kind::SendLine;
        command.line = QLatin1String(s.line);
        return command;
    }

    if (command.name == QLatin1String("connect")) {
        if (words.size() != 1)
            return invalid(QStringLiteral("connect takes the VPN server address"));
        // The address is the line's last field: a "/" in it would add another field, and a line
        // feed would end the line early and begin a second one.
        if (words.first().isEmpty() || !fitsInField(words.first()))
            return invalid(QStringLiteral("the address must not be empty or contain '/' or a line end"));
        command.kind = Kind::SendLine;
        command.line = QStringLiteral("CONNECT_TO_VPN/") + words.first();
        return command;
    }

    if (command.name == QLatin1String("init") || command.name == QLatin1String("write-credentials")) {
        if (words.size() != 3)
            return invalid(command.name + QStringLiteral(" takes USER CLIENT PASSWORD"));
        if (!isDecimalId(words.at(0)) || !isDecimalId(words.at(1)))
            return invalid(QStringLiteral("USER and CLIENT are decimal numbers"));
        if (words.at(2).isEmpty())
            return invalid(QStringLiteral("the password must not be empty"));
        command.userId = words.at(0);
        command.clientId = words.at(1);
        command.password = words.at(2);
        // This branch leaves before the Base64 step: the password goes on as typed, and a "/" in
        // its encoded form does not matter here.
        if (command.name == QLatin1String("write-credentials")) {
            command.kind = Kind::WriteCredentials;
            return command;
        }
        // The Base64 alphabet holds "/", the protocol's separator: such a password cannot be sent.
        const QString encoded = base64(command.password);
        if (!fitsInField(encoded))
            return invalid(QStringLiteral("this password cannot be sent: its Base64 form contains '/'"));
        command.kind = Kind::SendLine;
        // With user 7, client 3, password "abc" and process 4242 the line is
        // "INITIALIZE/7/3/YWJj/ZHZjdGw=/4242". The order of the fields is their only label.
        command.line = QStringList{QStringLiteral("INITIALIZE"),
                                   command.userId,
                                   command.clientId,
                                   encoded,
                                   base64(QLatin1String(kProcessName)),
                                   QString::number(processId)}
                           .join(QLatin1Char('/'));
        return command;
    }
    return invalid(QStringLiteral("unknown command ") + command.name);
}

QString DvctlCommand::usage()
{
    return QLatin1String(kUsage);
}
