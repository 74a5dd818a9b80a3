#pragma once

#include <QByteArray>
#include <QObject>

#include <rapidjson/document.h>

#include <memory>

struct CertificateSet;

// The reply side of a backend call. One object serves every reply of its request: it keeps the
// parsed body and the HTTP status of the latest one. The plain response feeds a status document to
// the state holder and saves the certificates it carries; derived responses override postProcess.
class Response : public QObject
{
    Q_OBJECT
public:
    Response();
    ~Response() override;

    // Takes the status and body of a reply that ended without a network error. True when the status
    // is 2xx and the post-processing (if any) agreed.
    bool process(int httpStatus, const QByteArray& body);

    int httpStatus() const { return m_httpStatus; }
    // The body of the latest reply with a non-empty body; a body that is not JSON leaves a null root.
    // Null when the latest reply's body was empty.
    const rapidjson::Document* document() const { return m_document.get(); }
    // The member `name` of the document's root object; null when absent, when the root is not an
    // object, or when there is no document.
    const rapidjson::Value* member(const char* name) const;

protected:
    virtual bool postProcess();

private:
    // Shared so that a reply handled while an earlier one is still being post-processed (nested event
    // loop) cannot pull the document from under it.
    std::shared_ptr<rapidjson::Document> m_document;
    // The body that m_document was parsed from: a reply with the same bytes (a poll that brings no
    // news) is handed the same document instead of a new parse.
    QByteArray m_parsedBody;
    // The certificates of the document they were last decoded from; null when it carried none.
    std::shared_ptr<const rapidjson::Document> m_certificatesSource;
    std::unique_ptr<CertificateSet> m_certificates;
    int m_httpStatus = 0;
};
