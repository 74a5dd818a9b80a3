/*
 * Turns command line options into settings, starts the backend and then waits for a stop signal.
 * The signal mask must be set before any thread starts, since threads inherit it. Requests are
 * served by the backend's own threads, so the main thread runs no Qt event loop. Start-up problems
 * go to standard error with exit code 1, while the chosen addresses go to standard output.
 */
#include "DevBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

// The leak checker's entry point, present only in the sanitizer build: std::_Exit skips the check
// that would otherwise run at exit.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

// dv-devbackend: the development backend. Runs until SIGINT or SIGTERM.
int main(int argc, char* argv[])
{
    // Every thread started from here on leaves the stop signals to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection that the peer has closed would otherwise end the process; ignored,
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dv-devbackend"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Development backend: answers the daemon's HTTPS calls on 127.0.0.1 and offers an admin "
        "interface (plain HTTP, 127.0.0.1); GET /admin lists its commands."));
    parser.addHelpOption();
    const QCommandLineOption port("port", "HTTPS port (0: any free port).", "port", "8443");
    const QCommandLineOption adminPort("admin-port", "Admin port (0: any free port).", "port", "8444");
    const QCommandLineOption certs("certs", "Folder made by scripts/dev-certs.", "dir", "build/dev");
    const QCommandLineOption cert("cert", "HTTPS certificate (default <certs>/backend.crt).", "file");
    const QCommandLineOption key("key", "HTTPS key (default <certs>/backend.key).", "file");
    const QCommandLineOption vpn("vpn-certs",
                                 "Folder with ca.crt, client.crt, client.key (default <certs>/vpn).", "dir");
    const QCommandLineOption signing("signing-key", "Ed25519 key (default <certs>/update-signing.key).",
                                     "file");
    const QCommandLineOption accounts("accounts",
                                      "Accounts file (JSON); default: user 1 with clients 1 and 2.", "file");
    const QCommandLineOption password("password", "Password of the default account.", "text", "dev-password");
    const QCommandLineOption data("data", "Folder for error reports and installers.", "dir",
                                  "build/devbackend");
    parser.addOptions({port, adminPort, certs, cert, key, vpn, signing, accounts, password, data});
    // Ends the process itself for --help and for unknown options, so the code below sees only
    // options that parsed.
    parser.process(app);

    const QDir certDir(parser.value(certs));
    // A path given explicitly is taken as it stands; otherwise the file is looked up in the
    // certificate folder. With "--certs x" and no "--cert" the result is "x/backend.crt".
    auto valueOr = [&](const QCommandLineOption& option, const QString& fallback) {
        return (parser.isSet(option) ? parser.value(option) : certDir.filePath(fallback)).toStdString();
    };
    DevBackend::Settings settings;
    settings.port = parser.value(port).toInt();
    settings.adminPort = parser.value(adminPort).toInt();
    settings.certificateFile = valueOr(cert, "backend.crt");
    settings.keyFile = valueOr(key, "backend.key");
    settings.vpnCertificates = valueOr(vpn, "vpn");
    settings.signingKey = valueOr(signing, "update-signing.key");
    // Empty when the option is absent, which selects the default account; the password below is
    // used only in that case.
    settings.accountsFile = parser.value(accounts).toStdString();
    settings.password = parser.value(password).toStdString();
    settings.dataFolder = parser.value(data).toStdString();

    DevBackend backend(settings);
    std::string error;
    std::string warnings;
    const bool started = backend.start(error, warnings);
    // Printed even when the start failed. Each warning brings its own line end, so the format adds
    // none.
    if (!warnings.empty())
        std::fprintf(stderr, "dv-devbackend: warning: %s", warnings.c_str());
    // Returning runs the backend's destructor; its threads start last in start(), so there are
    // none to join here.
    if (!started) {
        std::fprintf(stderr, "dv-devbackend: %s\n", error.c_str());
        return 1;
    }
    // Prints the ports actually bound, which differ from the settings when 0 was asked for.
    std::printf("dv-devbackend: backend https://127.0.0.1:%d admin http://127.0.0.1:%d\n", backend.port(),
                backend.adminPort());
    // Output to a pipe is buffered in blocks, so without the flush a script waiting for this line
    // would not see it.
    std::fflush(stdout);

    // Open keep-alive connections would hold an orderly stop for seconds; files are written whole
    // (renamed into place), so ending the process at once loses nothing.
    int received = 0;
    // Works only because both signals are blocked: one that arrived during start-up is still
    // pending and is taken here at once.
    sigwait(&stopSignals, &received);
    std::fflush(stdout);
    // The weak symbol is null when no leak checker is linked in, hence the test before the call.
    if (__lsan_do_leak_check)
        __lsan_do_leak_check();
    // Skips destructors and buffered output, which is why standard output is flushed above.
    std::_Exit(0);
}
