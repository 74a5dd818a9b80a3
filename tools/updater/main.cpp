#include "HandOff.h"
#include "PackageInstaller.h"
#include "UpdaterLog.h"

#include "store/CredentialBlock.h"

#include <QCoreApplication>

// The product's updater: started by the service without arguments once it has downloaded and
// verified a new version of the product's package.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    HandOff handOff;
    QString error;
    if (!HandOff::take(handOff, error)) {
        UpdaterLog::error(error);
        return 2;
    }
    // The package's scripts restart the service; it reads its session from the block at start.
    if (handOff.hasSession() && !handOff.writeServiceBlock(credentialMappingName(), error))
        UpdaterLog::error(error);
    PackageInstaller installer{PackageInstaller::Settings()};
    return installer.install(handOff.installerPath) ? 0 : 1;
}
