// The backend's status document: the body of a status reply through the plain response (parse,
// state holder, certificates), twice in a row so that the second meets the state of the first.
// Documents are separated by a NUL byte, which no JSON text contains.
#include "FuzzSupport.h"

#include "backend/Response.h"
#include "state/DVState.h"
#include "state/LocalStateHolder.h"

#include <QCoreApplication>

namespace {
const int kOwnClientId = 7;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray first;
    QByteArray second;
    fuzz::split(fuzz::bytes(data, size), '\0', first, second);

    LocalStateHolder::create(3, kOwnClientId, QStringLiteral("password"));
    {
        Response response;
        for (const QByteArray& body : {first, second}) {
            const DVState* before = LocalStateHolder::instance()->currentState();
            if (!response.process(200, body))
                fuzz::fail("a 200 reply failed");
            const DVState* after = LocalStateHolder::instance()->currentState();
            if (before && !after)
                fuzz::fail("an accepted state was lost");
            if (after) {
                const Machine* own = after->ownMachine();
                if (own && own->clientId() != kOwnClientId)
                    fuzz::fail("own machine with another client ID");
                for (const Machine* other : after->connectedMachines()) {
                    if (!other || other->clientId() == kOwnClientId)
                        fuzz::fail("own machine among the others");
                }
            }
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LocalStateHolder::destroy();
    fuzz::resetUserData();
    return 0;
}
