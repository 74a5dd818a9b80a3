/*
 * Decides what one run of the program does and turns the outcome into its exit status. The status
 * commands are recognised first and bypass DvctlCommand; other arguments are parsed and lead to
 * help, an error, the credential block or the daemon. The daemon path has a fixed order: connect,
 * print the greeting, stop unless it is the accepting one, send the line, stay if asked, close.
 */
#include "CredentialWriter.h"
#include "DaemonClient.h"
#include "DvctlCommand.h"
#include "StatusCommand.h"
#include "store/CredentialBlock.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

// dvctl: sends one command to the daemon, or writes the start-up credential block.
namespace {
constexpr int kRefused = 1;
constexpr int kUsageError = 2;
constexpr int kNoDaemon = 3;
constexpr int kConnectTimeoutMs = 5000;

void print(FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}
} // namespace

int main(int argc, char* argv[])
{
    // Has to exist before arguments() is asked and before any event loop runs.
    QCoreApplication app(argc, argv);
    if (StatusCommand::handles(QCoreApplication::arguments().mid(1)))
        return StatusCommand::run(QCoreApplication::arguments().mid(1));
    const DvctlCommand command =
        DvctlCommand::parse(QCoreApplication::arguments().mid(1), QCoreApplication::applicationPid());
    switch (command.kind) {
    case DvctlCommand::Kind::Help:
        std::fputs((DvctlCommand::usage() + StatusCommand::usage()).toLocal8Bit().constData(), stdout);
        return 0;
    case DvctlCommand::Kind::Invalid:
        print(stderr, QStringLiteral("dvctl: ") + command.error);
        std::fputs((DvctlCommand::usage() + StatusCommand::usage()).toLocal8Bit().constData(), stderr);
        return kUsageError;
    case DvctlCommand::Kind::WriteCredentials: {
        QString error;
        const QString name = credentialMappingName();
        if (!CredentialWriter::write(name, command.userId, command.clientId, command.password, error)) {
            print(stderr, QStringLiteral("dvctl: ") + error);
            // A block that cannot be written shares its exit status with a daemon that cannot be
            // reached.
            return kNoDaemon;
        }
        print(stdout, QStringLiteral("credentials of user %1, client %2 written to shared memory /%3")
                          .arg(command.userId, command.clientId, name));
        return 0;
    }
    case DvctlCommand::Kind::SendLine:
        break;
    }

    DaemonClient client;
    QString greeting;
    QString error;
    // parse() lets only 1 to 65535 through and the default is 8712, so the cast keeps the port's
    // value.
    if (!client.open(quint16(command.port), kConnectTimeoutMs, greeting, error)) {
        print(stderr, QStringLiteral("dvctl: ") + error);
        return kNoDaemon;
    }
    print(stdout, greeting);
    // Any greeting other than the accepting one counts as a refusal, not just kRefused, and then
    // no command is sent.
    if (greeting != QLatin1String(DaemonClient::kAccepted))
        return kRefused;

    client.send(command.line);
    // The INITIALIZE line carries the password: name only the command.
    print(stdout, QStringLiteral("sent ") + command.line.section(QLatin1Char('/'), 0, 0));

    int status = 0;
    if (command.stayMs > 0) {
        client.setKeepAlive(true);
        // The lambda changes `status` by reference, which works because exec() returns before
        // main() leaves this scope.
        QObject::connect(&client, &DaemonClient::sig_disconnected, &app, [&] {
            print(stderr, QStringLiteral("dvctl: the daemon closed the connection"));
            status = kNoDaemon;
            app.quit();
        });
        // Whichever comes first ends the loop: the timer leaves the status at 0, a lost connection
        // sets it to 3.
        QTimer::singleShot(command.stayMs, &app, &QCoreApplication::quit);
        app.exec();
        // Were the lambda still connected, a disconnection during the close would turn a
        // successful run into status 3.
        QObject::disconnect(&client, nullptr, &app, nullptr); // the close below is ours
    }
    // Without a stay the event loop never runs, so the wait for buffered bytes has to happen
    // inside this call.
    client.close(kConnectTimeoutMs);
    return status;
}
