#pragma once

#include "log/Clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include <memory>

class ActivityReportRequest;
class InstallerRequest;
class QTimer;
class Response;
class Update;

// Installs new versions without asking the user: holds at most one pending update (announced by
// the backend poller or stored in the user's data folder), and once it is due and the backend says
// the user is not active, downloads the installer and starts the product's updater.
class SilentUpdater : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTickIntervalMs = 30000;

    SilentUpdater();
    ~SilentUpdater() override;

    // The client's "FORCE_UPDATE_NOW": downloads the stored update at once, without schedule or
    // activity check.
    void forceUpdateNow();

    static QString updaterPath();

    // Seams for tests and tools: the time source, the tick interval, the time-out line of the
    // activity check, and the key installers must be signed with (the build's key by default).
    void setClock(Clock clock);
    void setTickInterval(int milliseconds);
    void setActivityTimeoutMs(int milliseconds) { m_activityTimeoutMs = milliseconds; }
    void setUpdatePublicKey(const QByteArray& publicKeyHex);
    void setDownloadStallLimitMs(int milliseconds) { m_downloadStallLimitMs = milliseconds; }

    const Update* scheduledUpdate() const { return m_scheduledUpdate.get(); }
    bool isBusy() const { return m_busy; }
    bool isDownloading() const { return m_downloading; }

private slots:
    void on_timerTick();
    void on_updateAvailable(QString payload);
    void on_activityRequestSucceeded(Response* response);
    void on_activityRequestFailed(QNetworkReply::NetworkError networkError);
    void on_activityRequestTimeout();
    void on_installerRequestFailed(QNetworkReply::NetworkError networkError);
    void on_installerRequestTimeout();
    void on_installerAvailable(QString path);

private:
    static bool shouldReplace(const Update& candidate, const Update& held);
    void offer(std::unique_ptr<Update> candidate);
    void startInstallerDownload(const Update& update);
    QDateTime now() const;

    std::unique_ptr<Update> m_scheduledUpdate;
    QTimer* m_timer;
    bool m_busy = false;
    bool m_downloading = false;
    ActivityReportRequest* m_activityRequest = nullptr;
    // The download in flight and the update it fetches; both outlive the request's signals.
    InstallerRequest* m_installerRequest = nullptr;
    std::unique_ptr<Update> m_downloadedUpdate;
    Clock m_clock;
    int m_activityTimeoutMs = 0; // 0: the request's own
    QByteArray m_publicKeyHex;
    int m_downloadStallLimitMs = 0; // 0: the download's own
};
