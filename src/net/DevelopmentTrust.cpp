/*
 * Holds the extra trusted certificates of the process as one unchanging set behind a mutex, and
 * counts every replacement of it. A load builds the complete new set before swapping it in, and a
 * load that finds nothing swaps in none, so a reader gets either the old set or the new one, never
 * a mix.
 */
#include "net/DevelopmentTrust.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {
struct Certificates
{
    std::vector<X509*> list;
    ~Certificates()
    {
        for (X509* certificate : list)
            X509_free(certificate);
    }
};

std::mutex g_mutex;
std::shared_ptr<const Certificates> g_certificates;
unsigned long g_revision = 0;

// Hands out a share of the set, so addTo() can walk it without the lock while replace() swaps in
// another; the last holder frees the certificates.
std::shared_ptr<const Certificates> current()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_certificates;
}

void replace(std::shared_ptr<const Certificates> certificates)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_certificates = std::move(certificates);
    // Counted under the same lock as the swap, and also when null replaces null.
    ++g_revision;
}
} // namespace

bool DevelopmentTrust::load(const QString& pemFile)
{
    auto certificates = std::make_shared<Certificates>();
    BIO* bio = BIO_new_file(QFile::encodeName(pemFile).constData(), "r");
    if (bio) {
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            certificates->list.push_back(certificate);
        BIO_free(bio);
    }
    // The end of the file reads as an error too; it is not one.
    ERR_clear_error();
    if (certificates->list.empty()) {
        clear();
        return false;
    }
    replace(std::move(certificates));
    return true;
}

void DevelopmentTrust::clear()
{
    replace(nullptr);
}

unsigned long DevelopmentTrust::revision()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_revision;
}

void DevelopmentTrust::addTo(void* x509Store)
{
    const std::shared_ptr<const Certificates> certificates = current();
    if (!certificates)
        return;
    auto* store = static_cast<X509_STORE*>(x509Store);
    for (X509* certificate : certificates->list) {
        // One already in the store (the system's own, say) is not an error.
        X509_STORE_add_cert(store, certificate);
    }
    ERR_clear_error();
}
