#pragma once

#include <mutex>
#include <optional>
#include <string>

// The client version the backend offers in answer to client_version, if any.
class UpdateOffer
{
public:
    struct Offer
    {
        std::string latestClientVersion;
        std::string downloadUrl;
        std::string friendlyName;
        bool compulsoryUpgrade = false;
        std::string installer; // the stored installer offered, if the offer names one
    };

    void set(const Offer& offer);
    void clear();
    std::optional<Offer> current() const;

    // The update document for a client that reports `clientVersion`; nothing when no offer is set
    // or the client already runs the offered version.
    std::optional<std::string> documentFor(const std::string& clientVersion) const;
    static std::string document(const Offer& offer);

private:
    mutable std::mutex m_mutex;
    std::optional<Offer> m_offer;
};
