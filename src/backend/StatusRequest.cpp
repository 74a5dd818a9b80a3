/*
 * Requests the session state and records how each attempt ended. Either outcome first updates
 * ServiceStatus and then publishes the event, so its receivers find the new status in place.
 */
#include "backend/StatusRequest.h"

#include "state/DVState.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "state/ServiceStatus.h"

StatusRequest::StatusRequest() : Request(HttpMethod::Get, QStringLiteral("status"))
{
    // How the backend answers is part of the service's status.
    connect(this, &Request::sig_RequestSucceeded, this, [] {
        ServiceStatus::instance()->noteStatusRequest(true, QString());
        EventAggregator::instance()->publishStatusAnswered();
    });
    connect(this, &Request::sig_RequestFailed, this, [this] {
        ServiceStatus::instance()->noteStatusRequest(false, failureReason());
        EventAggregator::instance()->publishStatusAnswered();
    });
}

void StatusRequest::setStatusHeader()
{
    const DVState* state = LocalStateHolder::instance()->currentState();
    // Without a state the header is overwritten with an empty value; otherwise the version from an
    // earlier send would stay.
    setHeader(QStringLiteral("x-dv-status"), state ? state->statusVersion() : QString());
}
