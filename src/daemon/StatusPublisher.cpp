#include "daemon/StatusPublisher.h"

#include "daemon/TunnelStatusFeed.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "platform/StatusExport.h"
#include "state/ServiceStatus.h"

namespace {
const char* const kNotExported = "StatusPublisher: the status is not on the system bus: %1";
} // namespace

StatusPublisher::StatusPublisher(const VpnConnector* connector, bool journal)
{
    ServiceStatus* status = ServiceStatus::instance();
    status->setService(
        {QLatin1String(clientVersion()), QDateTime::currentDateTimeUtc(), silentUpdateBuilt()});
    if (connector)
        m_feed = std::make_unique<TunnelStatusFeed>(connector, status, journal);

    m_export = std::make_unique<platform::StatusExport>();
    QStringList quiet;
    for (const StatusProperty& property : statusProperties()) {
        if (!property.announced)
            quiet << QLatin1String(property.name);
    }
    platform::Error error;
    if (!m_export->start(status->properties(), quiet, error)) {
        logDebug(QString::fromLatin1(kNotExported).arg(error.text));
        return;
    }
    QObject::connect(status, &ServiceStatus::sig_changed, m_export.get(), &platform::StatusExport::update);
}

StatusPublisher::~StatusPublisher() = default;

bool StatusPublisher::isExported() const
{
    return m_export->isExported();
}
