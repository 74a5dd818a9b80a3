// The update document and its text form. The body of an updates reply goes through the update
// response, whose announcement (the text form) must read back as the same update; a text form as
// it may stand in "client.update" must read, write and read again to the same values.
// The reply body and the stored text are separated by a NUL byte.
#include "FuzzSupport.h"

#include "backend/Update.h"
#include "backend/UpdateResponse.h"
#include "state/EventAggregator.h"

#include <QCoreApplication>

namespace {
// What survives the text form: texts as their UTF-8 (unpaired surrogates become replacement
// characters), times to the second.
QString utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

bool sameUpdate(const Update& a, const Update& b)
{
    return utf8(a.latestClientVersion()) == b.latestClientVersion() &&
           utf8(a.downloadUrl()) == b.downloadUrl() && utf8(a.friendlyName()) == b.friendlyName() &&
           a.compulsoryUpgrade() == b.compulsoryUpgrade() &&
           a.scheduledTime().isValid() == b.scheduledTime().isValid() &&
           (!a.scheduledTime().isValid() ||
            a.scheduledTime().toSecsSinceEpoch() == b.scheduledTime().toSecsSinceEpoch());
}

QString describe(const Update& update)
{
    return update.toText();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray body;
    QByteArray stored;
    fuzz::split(fuzz::bytes(data, size), '\0', body, stored);

    // The reply.
    QStringList announced;
    const QMetaObject::Connection connection =
        QObject::connect(EventAggregator::instance(), &EventAggregator::sig_updateAvailable,
                         [&announced](const QString& text) { announced.append(text); });
    {
        UpdateResponse response;
        const bool processed = response.process(200, body);
        // A 200 reply with an empty body succeeds without an update.
        const bool expected = processed && response.document();
        if (expected != !announced.isEmpty() || announced.size() > 1)
            fuzz::fail("announcements do not match the outcome", announced.join(QLatin1Char('\n')));
        if (expected) {
            Update fromJson;
            fromJson.tryParseJson(*response.document());
            Update fromText;
            if (!Update::tryParse(announced.first(), fromText) || !sameUpdate(fromJson, fromText))
                fuzz::fail("announced text reads back as another update", announced.first());
        }
    }
    QObject::disconnect(connection);

    // The stored text form.
    Update first;
    if (Update::tryParse(QString::fromUtf8(stored), first)) {
        const QString text = first.toText();
        Update second;
        if (!Update::tryParse(text, second) || !sameUpdate(first, second))
            fuzz::fail("written text reads back as another update",
                       describe(first) + QLatin1Char('\n') + describe(second));
    }

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
