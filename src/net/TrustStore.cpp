#include "net/TrustStore.h"

#include "net/DevelopmentTrust.h"

#include <QFile>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {
struct Cached
{
    X509_STORE* store = nullptr;
    unsigned long revision = 0;
    ~Cached() { X509_STORE_free(store); }
};

// curl's own defaults, as it would use them without a CA option of ours.
QByteArray curlDefault(CURLINFO what)
{
    CURL* easy = curl_easy_init();
    if (!easy)
        return QByteArray();
    char* path = nullptr;
    curl_easy_getinfo(easy, what, &path);
    const QByteArray result(path);
    curl_easy_cleanup(easy);
    return result;
}

X509_STORE* build(QString& error)
{
    static const QByteArray caFile = curlDefault(CURLINFO_CAINFO);
    static const QByteArray caPath = curlDefault(CURLINFO_CAPATH);
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        error = QStringLiteral("no memory for the certificate store");
        return nullptr;
    }
    // A machine without the system's bundle (no ca-certificates) trusts the development certificates
    // alone, as before; a bundle that is there but cannot be read is an error.
    if (!caFile.isEmpty() && QFile::exists(QFile::decodeName(caFile)) &&
        X509_STORE_load_file(store, caFile.constData()) != 1) {
        error = QStringLiteral("error setting certificate file: ") + QFile::decodeName(caFile);
        X509_STORE_free(store);
        ERR_clear_error();
        return nullptr;
    }
    // The folder is looked up by hash when a certificate is needed; nothing is read here.
    if (!caPath.isEmpty())
        X509_STORE_load_path(store, caPath.constData());
    ERR_clear_error();
    // As curl sets them on the store it fills itself.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    DevelopmentTrust::addTo(store);
    return store;
}
} // namespace

bool TrustStore::installInto(void* sslContext, QString& error)
{
    thread_local Cached cached;
    const unsigned long revision = DevelopmentTrust::revision();
    if (!cached.store || cached.revision != revision) {
        X509_STORE* store = build(error);
        if (!store)
            return false;
        X509_STORE_free(cached.store);
        cached.store = store;
        cached.revision = revision;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), cached.store);
    return true;
}
