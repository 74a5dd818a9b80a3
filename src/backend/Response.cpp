/*
 * Keeps the latest reply in parsed form and, for a plain response, hands it on to the session
 * state. process() records the status, parses the body or reuses the previous document, then calls
 * the virtual postProcess() only for a 2xx status with a body. The default postProcess() passes
 * the document to the state holder first and goes on to the certificates only if updateDVState()
 * returns true. An unchanged body keeps the same document pointer, which spares both the parse and
 * the certificate decoding.
 */
#include "backend/Response.h"

#include "log/Logger.h"
#include "net/JsonReader.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

namespace {
const char* const kPostProcessFailed =
    "Response::process - Post-processing of response failed. Raw response: ";

const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name)
{
    // rapidjson asserts when FindMember() is called on a non-object, such as the null root of a
    // body that failed to parse.
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

QString decodeBase64Text(const rapidjson::Value& value)
{
    const QByteArray encoded(value.GetString(), int(value.GetStringLength()));
    return QString::fromUtf8(QByteArray::fromBase64(encoded));
}

// The client's TLS material, present only when all three members are strings.
bool takeCertificateSet(const rapidjson::Value& document, CertificateSet& out)
{
    const rapidjson::Value* root = findMember(document, "root_certificate");
    const rapidjson::Value* client = findMember(document, "client_certificate");
    const rapidjson::Value* key = findMember(document, "private_key");
    if (!root || !client || !key || !root->IsString() || !client->IsString() || !key->IsString())
        return false;
    out.rootCertificate = decodeBase64Text(*root);
    out.clientCertificate = decodeBase64Text(*client);
    out.privateKey = decodeBase64Text(*key);
    return true;
}
} // namespace

Response::Response() = default;

Response::~Response() = default;

const rapidjson::Value* Response::member(const char* name) const
{
    return m_document ? findMember(*m_document, name) : nullptr;
}

bool Response::process(int httpStatus, const QByteArray& body)
{
    m_httpStatus = httpStatus;
    if (body.isEmpty()) {
        m_document.reset();
        m_parsedBody.clear();
    } else if (!m_document || body != m_parsedBody) {
        // Text that is not JSON, or is nested too deeply, leaves a null root.
        auto document = std::make_shared<rapidjson::Document>();
        JsonReader::parse(body, *document);
        m_document = std::move(document);
        m_parsedBody = body;
    }

    // Checked after parsing, so the document of a 404 with a JSON body can still be read through
    // member().
    if (m_httpStatus < 200 || m_httpStatus > 299)
        return false;
    if (!m_document)
        return true;
    // A nested process() may replace m_document; this reference keeps the tree alive for a
    // postProcess() that uses document() directly.
    const std::shared_ptr<rapidjson::Document> keep = m_document;
    const bool processed = postProcess();
    if (!processed)
        logError(QLatin1String(kPostProcessFailed) + QString::fromUtf8(body));
    return processed;
}

bool Response::postProcess()
{
    if (!LocalStateHolder::exists() || !m_document)
        return true;
    const std::shared_ptr<rapidjson::Document> document = m_document;
    if (!LocalStateHolder::instance()->updateDVState(*document))
        return true;
    // The state change above is announced synchronously; its receivers must leave the holder alive,
    // but check rather than trust.
    if (!LocalStateHolder::exists())
        return true;
    // Decoded once per document: a repeated reply shares its predecessor's document (see process).
    if (m_certificatesSource != document) {
        auto certificates = std::make_unique<CertificateSet>();
        // A document without the full set clears the earlier certificates, so they are not saved
        // again below.
        m_certificates = takeCertificateSet(*document, *certificates) ? std::move(certificates) : nullptr;
        // Holding a shared pointer keeps the document's address in use, so a later document cannot
        // be mistaken for this one.
        m_certificatesSource = document;
    }
    if (m_certificates)
        DataStore::instance()->saveCertificates(*m_certificates);
    return true;
}
