/*
 * Converts an update between the backend's JSON, its fields and a numbered text form.
 * tryParseJson() fills the object from a reply, toText() writes it out and tryParse() reads such
 * text into another object. Entries are numbered rather than named, so the order of the calls in
 * toText() and the indexes in tryParse() must agree.
 */
#include "backend/Update.h"

#include "backend/Deserializer.h"
#include "log/Logger.h"
#include "store/KeyValueTextBuilder.h"

#include <exception>

namespace {
const char* const kJsonFailed = "Update::tryParseJson: Failed to deserialize update json payload. Exception:";
const char* const kTextFailed = "Update::tryParse: Failed to deserialize update payload. Exception:";
const int kEntries = 5;

QString stringMember(const rapidjson::Value& document, const char* name)
{
    if (!document.IsObject())
        return QString();
    const auto it = document.FindMember(name);
    if (it == document.MemberEnd() || !it->value.IsString())
        return QString();
    // The explicit length keeps text that follows an embedded null character.
    return QString::fromUtf8(it->value.GetString(), int(it->value.GetStringLength()));
}

bool isLiteralTrue(const rapidjson::Value& document, const char* name)
{
    if (!document.IsObject())
        return false;
    const auto it = document.FindMember(name);
    // Only the JSON literal true counts; the number 1 and the string "true" read as false.
    return it != document.MemberEnd() && it->value.IsTrue();
}
} // namespace

bool Update::tryParseJson(const rapidjson::Value& document)
{
    try {
        m_latestClientVersion = stringMember(document, "latest_client_version");
        m_downloadUrl = stringMember(document, "download_url");
        m_friendlyName = stringMember(document, "friendly_name");
        m_compulsoryUpgrade = isLiteralTrue(document, "compulsory_upgrade");
        return true;
    } catch (const std::exception& e) {
        logError(QLatin1String(kJsonFailed) + QString::fromLocal8Bit(e.what()));
        return false;
    }
}

QString Update::toText() const
{
    KeyValueTextBuilder builder;
    builder.addNumbered(m_latestClientVersion);
    builder.addNumbered(m_scheduledTime);
    builder.addNumbered(m_downloadUrl);
    builder.addNumbered(m_friendlyName);
    builder.addNumbered(m_compulsoryUpgrade);
    return builder.text();
}

bool Update::tryParse(const QString& text, Update& out)
{
    try {
        const Deserializer entries(text);
        // Four entries are rejected before `out` is touched; with six, the first five are read and
        // the last is ignored.
        if (entries.Count() < kEntries)
            return false;
        // Fields are written one by one, so if a getter throws, `out` keeps those already
        // assigned.
        out.m_latestClientVersion = entries.GetString(0);
        out.m_scheduledTime = entries.GetDateTime(1);
        out.m_downloadUrl = entries.GetString(2);
        out.m_friendlyName = entries.GetString(3);
        out.m_compulsoryUpgrade = entries.GetBool(4);
        return true;
    } catch (const std::exception& e) {
        logError(QLatin1String(kTextFailed) + QString::fromLocal8Bit(e.what()));
        return false;
    }
}
