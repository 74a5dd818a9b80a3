#include "ProductRig.h"
#include "TrustedScratch.h"

#include <QtTest>

// A silent update from offer to hand-off: the backend offers a newer version, the daemon holds it,
// asks on its 30 s tick whether the user is active, and only for an inactive user downloads the
// signed installer over HTTPS and starts the updater (a script here that records what it was given).
class TestUpdate : public QObject
{
    Q_OBJECT

    // Ticks of the daemon's updater are 30 s apart; one tick and the requests it makes fit in here.
    static constexpr int kTickMs = 45000;

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        if (QByteArray(DRAVIK_UPDATE_PUBKEY).isEmpty())
            QSKIP("built without DRAVIK_UPDATE_PUBKEY: build with scripts/build");
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
    }

    void installedOnlyWhileTheUserIsInactive()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());

        // The updater's folder comes from the product settings; the "updater" records its hand-off.
        // The service starts an updater only from a folder that nobody but root can write to and that
        // is not in /tmp.
        TrustedScratch updaterParent(QStringLiteral("e2e-updater"));
        QVERIFY(updaterParent.isValid());
        const QString updaterFolder = updaterParent.path() + "/updater";
        const QString record = rig.root() + "/handoff";
        QVERIFY(QDir().mkpath(updaterFolder));
        {
            QSettings settings(rig.configFolder() + "/Dravik.conf", QSettings::IniFormat);
            settings.setValue("Default", updaterFolder);
        }
        QFile updater(updaterFolder + "/dravik_updater");
        QVERIFY(updater.open(QIODevice::WriteOnly));
        updater.write(QStringLiteral("#!/bin/sh\n"
                                     "cat \"/proc/self/fd/$DRAVIKDH\" > '%1.block'\n"
                                     "cp \"$DRAVIKIST\" '%1.installer'\n"
                                     "echo \"$DRAVIKIST\" > '%1.tmp' && mv '%1.tmp' '%1.path'\n")
                          .arg(record)
                          .toUtf8());
        updater.close();
        QVERIFY(
            updater.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        QByteArray installer(200000, '\0');
        for (int i = 0; i < installer.size(); ++i)
            installer[i] = char(QRandomGenerator::global()->generate());
        QCOMPARE(rig.admin("PUT", "/admin/installers/e2e-installer", installer, nullptr,
                           "application/octet-stream"),
                 200);
        QCOMPARE(rig.admin("POST", "/admin/update",
                           R"({"latest_client_version":"0.0.15","installer":"e2e-installer"})"),
                 200);
        QCOMPARE(rig.admin("POST", "/admin/activity", R"({"user_id":1,"is_active":true})"), 200);

        // The pollers start once a client has come and gone.
        QString error;
        QVERIFY2(rig.startSignedInSession(error), qPrintable(error));
        QVERIFY(!rig.waitForRequests("/api/v1/client_version", 1, 15000).isEmpty());

        // An active user: the daemon asks and downloads nothing.
        const QJsonArray asked = rig.waitForRequests("/api/v1/is_active_client", 1, kTickMs);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].toObject().value("status").toInt(), 200);
        QVERIFY(rig.requests("/installers/e2e-installer").isEmpty());

        // Inactive at the next tick: downloaded, verified, handed to the updater.
        QCOMPARE(rig.admin("POST", "/admin/activity", R"({"user_id":1,"is_active":false})"), 200);
        QCOMPARE(rig.waitForRequests("/api/v1/is_active_client", 2, kTickMs).size(), 2);
        QCOMPARE(rig.waitForRequests("/installers/e2e-installer", 1, 15000).size(), 1);
        QCOMPARE(rig.waitForRequests("/installers/e2e-installer.manifest", 1, 15000).size(), 1);
        QCOMPARE(rig.waitForRequests("/installers/e2e-installer.manifest.sig", 1, 15000).size(), 1);
        QVERIFY(rig.daemonLog().waitFor("InstallerRequest::on_httpDownloadFinished - installer verified: ", 0,
                                        15000) >= 0);
        QVERIFY(rig.daemonLog().waitFor("INFO: SilentUpdater::on_installerAvailable - started the updater " +
                                            updaterFolder + "/dravik_updater",
                                        0, 15000) >= 0);

        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record + ".path"), 15000);
        QCOMPARE(readFile(record + ".installer"), installer);
        // The hand-off carries the user's credentials as a UTF-16 block.
        const QByteArray block = readFile(record + ".block");
        QCOMPARE(block.size(), 8058);
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(block.constData()), 2048);
        QVERIFY2(text.startsWith("PASSWORD,ZGV2LXBhc3N3b3Jk#CLIENT,1#USER,1#"), qPrintable(text.left(80)));
        QVERIFY(rig.daemonRunning());
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
