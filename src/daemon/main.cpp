#include "diagnostics/Logger.h"
#include "store/DataStore.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    DataStore::instance()->logToCommonFolder(QStringLiteral("daemon"));
    logDebug(QStringLiteral("Starting daemon"));
    return app.exec();
}
