#include "update/SilentUpdater.h"

#include "backend/ActivityReportRequest.h"
#include "backend/Update.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "state/ServiceStatus.h"
#include "store/DataStore.h"
#include "update/ClientVersion.h"
#include "update/InstallerRequest.h"
#include "update/UpdaterLaunch.h"

#include <QTimer>

namespace {
const char* const kParseSource = "SilentUpdater::on_updateAvailable";
const char* const kParseMessage = "Unable to parse update.";
const char* const kActivityFailed = "SilentUpdater::on_activityRequestFailed";
const char* const kActivityTimeout = "SilentUpdater::on_activityRequestTimeout";
const char* const kInstallerFailed = "SilentUpdater::on_installerRequestFailed";
const char* const kInstallerTimeout = "SilentUpdater::on_installerRequestTimeout";
const char* const kNothingStored = "SilentUpdater::forceUpdateNow - Could not find any scheduled update.";
const char* const kNotBuilt =
    "SilentUpdater::forceUpdateNow - This build installs no updates; the system's package manager does.";

// What the updater did last, for the service's status.
const char* const kUserActive = "the user is active; asking again later";
const char* const kActivityCheckFailed = "the activity check failed";
const char* const kDownloading = "downloading the installer";
const char* const kDownloadFailed = "the download failed";
const char* const kUpdaterStarted = "the updater started";
const char* const kUpdaterNotStarted = "the updater could not start";

void noteResult(const char* result)
{
    ServiceStatus::instance()->noteUpdateResult(QLatin1String(result));
}

// A missing time means "as soon as possible": it sorts before every real one.
bool isEarlier(const QDateTime& a, const QDateTime& b)
{
    if (!a.isValid())
        return b.isValid();
    if (!b.isValid())
        return false;
    return a.toMSecsSinceEpoch() < b.toMSecsSinceEpoch();
}

// The update that the data store keeps scheduled; false when there is none or it does not parse.
bool storedUpdate(Update& out)
{
    QString text;
    return DataStore::instance()->getLatestScheduledUpdate(text) && Update::tryParse(text, out);
}
} // namespace

SilentUpdater::SilentUpdater()
    : m_timer(new QTimer(this)), m_publicKeyHex(QByteArrayLiteral(DRAVIK_UPDATE_PUBKEY))
{
    m_timer->setInterval(kTickIntervalMs);
    // A build without the silent update keeps the object (the client channel still takes
    // "FORCE_UPDATE_NOW") but never looks for, downloads or installs an update.
    if (!silentUpdateBuilt())
        return;
    connect(m_timer, &QTimer::timeout, this, &SilentUpdater::on_timerTick);
    connect(EventAggregator::instance(), &EventAggregator::sig_updateAvailable, this,
            &SilentUpdater::on_updateAvailable);
    m_timer->start();
    // Downloads that an updater never took (it removes the one it takes).
    InstallerRequest::removeLeftovers(QDateTime::currentDateTimeUtc());
}

SilentUpdater::~SilentUpdater()
{
    // Requests may still have their signals on the stack when the updater goes.
    if (m_activityRequest)
        m_activityRequest->deleteLater();
    if (m_installerRequest)
        m_installerRequest->deleteLater();
}

void SilentUpdater::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void SilentUpdater::setTickInterval(int milliseconds)
{
    m_timer->setInterval(milliseconds);
}

void SilentUpdater::setUpdatePublicKey(const QByteArray& publicKeyHex)
{
    m_publicKeyHex = publicKeyHex;
}

QDateTime SilentUpdater::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

bool SilentUpdater::shouldReplace(const Update& candidate, const Update& held)
{
    // Version order ("0.0.9" is older than "0.0.30"), so that a held offer that the download refuses
    // cannot shadow every later one; text order where either is not a version.
    const ClientVersion heldVersion(held.latestClientVersion());
    const ClientVersion candidateVersion(candidate.latestClientVersion());
    const int order = heldVersion.isValid() && candidateVersion.isValid()
                          ? heldVersion.compare(candidateVersion)
                          : QString::compare(held.latestClientVersion(), candidate.latestClientVersion(),
                                             Qt::CaseSensitive);
    if (order < 0)
        return true;
    return order == 0 && isEarlier(candidate.scheduledTime(), held.scheduledTime());
}

void SilentUpdater::offer(std::unique_ptr<Update> candidate)
{
    if (m_scheduledUpdate && !shouldReplace(*candidate, *m_scheduledUpdate))
        return;
    m_scheduledUpdate = std::move(candidate);
    ServiceStatus::instance()->setHeldUpdate(m_scheduledUpdate->latestClientVersion(),
                                             m_scheduledUpdate->scheduledTime());
}

void SilentUpdater::on_timerTick()
{
    if (m_busy || !LocalStateHolder::exists())
        return;

    auto stored = std::make_unique<Update>();
    if (storedUpdate(*stored))
        offer(std::move(stored));

    if (!m_scheduledUpdate || isEarlier(now(), m_scheduledUpdate->scheduledTime()))
        return;

    m_busy = true;
    if (m_activityRequest)
        m_activityRequest->deleteLater(); // a late answer of an old check is of no use
    m_activityRequest = new ActivityReportRequest();
    if (m_activityTimeoutMs > 0)
        m_activityRequest->setTimeoutMs(m_activityTimeoutMs);
    connect(m_activityRequest, &Request::sig_RequestSucceeded, this,
            &SilentUpdater::on_activityRequestSucceeded);
    connect(m_activityRequest, &Request::sig_RequestFailed, this, &SilentUpdater::on_activityRequestFailed);
    connect(m_activityRequest, &Request::sig_Timeout, this, &SilentUpdater::on_activityRequestTimeout);
    m_activityRequest->send();
}

void SilentUpdater::on_updateAvailable(QString payload)
{
    if (m_busy)
        return;
    auto update = std::make_unique<Update>();
    if (!Update::tryParse(payload, *update))
        CustomErrorHandler::instance()->handle(new DVCustomException(kParseSource, kParseMessage));
    update->setScheduledTime(now());
    offer(std::move(update));
}

void SilentUpdater::on_activityRequestSucceeded(Response* response)
{
    auto* answer = static_cast<ActivityReportResponse*>(response);
    if (answer->isActive())
        noteResult(kUserActive);
    if (!answer->isActive() && m_scheduledUpdate) {
        // The session may have ended while the backend answered; its folder is gone then.
        if (LocalStateHolder::exists())
            DataStore::instance()->deleteScheduledUpdate();
        startInstallerDownload(*m_scheduledUpdate);
    }
    m_busy = false;
}

void SilentUpdater::on_activityRequestFailed(QNetworkReply::NetworkError)
{
    noteResult(kActivityCheckFailed);
    m_busy = false;
    logError(QLatin1String(kActivityFailed));
}

void SilentUpdater::on_activityRequestTimeout()
{
    noteResult(kActivityCheckFailed);
    m_busy = false;
    logError(QLatin1String(kActivityTimeout));
}

void SilentUpdater::forceUpdateNow()
{
    if (!silentUpdateBuilt()) {
        logError(QLatin1String(kNotBuilt));
        return;
    }
    if (m_busy)
        return;
    m_busy = true;
    Update stored;
    if (LocalStateHolder::exists() && storedUpdate(stored)) {
        DataStore::instance()->deleteScheduledUpdate();
        startInstallerDownload(stored);
        return;
    }
    logError(QLatin1String(kNothingStored));
    // Nothing to install: the updater must not stay busy (and idle) for the rest of the process.
    m_busy = false;
}

void SilentUpdater::startInstallerDownload(const Update& update)
{
    if (m_downloading)
        return;
    m_downloading = true;
    noteResult(kDownloading);
    if (m_installerRequest)
        m_installerRequest->deleteLater(); // an earlier, failed download
    m_downloadedUpdate = std::make_unique<Update>(update);
    m_installerRequest = new InstallerRequest(m_downloadedUpdate.get(), m_publicKeyHex);
    connect(m_installerRequest, &InstallerRequest::sig_installerAvailable, this,
            &SilentUpdater::on_installerAvailable);
    connect(m_installerRequest, &InstallerRequest::sig_RequestFailed, this,
            &SilentUpdater::on_installerRequestFailed);
    if (m_downloadStallLimitMs > 0)
        m_installerRequest->setStallLimitMs(m_downloadStallLimitMs);
    // A download refused before it began (its reason is logged) ends like a failed one, so that a
    // later offer can still be downloaded.
    if (!m_installerRequest->sendHttpRequest())
        on_installerRequestFailed(QNetworkReply::NoError);
}

void SilentUpdater::on_installerRequestFailed(QNetworkReply::NetworkError)
{
    noteResult(kDownloadFailed);
    m_downloading = false;
    m_busy = false;
    logError(QLatin1String(kInstallerFailed));
}

void SilentUpdater::on_installerRequestTimeout()
{
    noteResult(kDownloadFailed);
    m_downloading = false;
    m_busy = false;
    logError(QLatin1String(kInstallerTimeout));
}

void SilentUpdater::on_installerAvailable(QString path)
{
    noteResult(UpdaterLaunch::launch(path) ? kUpdaterStarted : kUpdaterNotStarted);
}

QString SilentUpdater::updaterPath()
{
    return UpdaterLaunch::updaterPath();
}
