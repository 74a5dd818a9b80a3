/*
 * Holds at most one update offer behind a mutex and renders it as JSON for clients on a different
 * version.
 */
#include "UpdateOffer.h"

#include "JsonText.h"

void UpdateOffer::set(const Offer& offer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offer = offer;
}

void UpdateOffer::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offer.reset();
}

std::optional<UpdateOffer::Offer> UpdateOffer::current() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offer;
}

std::optional<std::string> UpdateOffer::documentFor(const std::string& clientVersion) const
{
    // Works on a copy, so the lock is free again before the JSON is built.
    const auto offer = current();
    // Versions are compared for equality, not order: an offer of "1.2" also goes to a client on
    // "1.3".
    if (!offer || offer->latestClientVersion == clientVersion)
        return std::nullopt;
    return document(*offer);
}

// The installer name stays on the server side and is left out.
std::string UpdateOffer::document(const Offer& offer)
{
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("latest_client_version");
    writeText(w, offer.latestClientVersion);
    w.Key("download_url");
    writeText(w, offer.downloadUrl);
    w.Key("friendly_name");
    writeText(w, offer.friendlyName);
    w.Key("compulsory_upgrade");
    w.Bool(offer.compulsoryUpgrade);
    w.EndObject();
    return buffer.GetString();
}
