#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Reads one HTTP/1.1 response at a time from the bytes of a connection, as they arrive: the status
// line, the header block, and a body framed by Content-Length, by chunked transfer coding, or by the
// end of the connection. Backend replies are small, so the parser keeps limits: a header block over
// kHeaderLimit is malformed, and a body over the body limit (declared, or as it arrives) is refused.
// Interim 1xx responses are skipped. Content codings are not undone: requests ask for none.
class HttpResponseParser
{
public:
    enum class State
    {
        Head,     // reading the status line and the headers
        Body,     // headers complete, reading the body
        Complete, // one whole response read; reset() for the next
        Failed,   // malformed or refused; the connection cannot be used further
    };

    static constexpr int kHeaderLimit = 64 * 1024;

    explicit HttpResponseParser(qint64 bodyLimit);

    // Ready for the next response. `bodyless` for the reply to a HEAD request.
    void reset(bool bodyless = false);

    // Takes bytes of the connection in order; returns how many were used. Parsing stops at the end
    // of a response (what follows belongs to the next one) and on failure.
    qint64 feed(const char* data, qint64 size);
    qint64 feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }

    // The peer closed the connection: completes a body framed by the connection's end, fails
    // anything else that is unfinished ("the connection closed before the reply was complete").
    void finishAtClose();

    State state() const { return m_state; }
    // True once the status line and the headers are in (Body, or Complete).
    bool headersComplete() const;
    int status() const { return m_status; }
    // The value of the first header of that name (case-insensitive), trimmed; null when absent.
    QByteArray header(const char* name) const;
    const QByteArray& body() const { return m_body; }
    // Whether the connection can carry another request after this response: HTTP/1.1 without
    // "Connection: close" (HTTP/1.0 only with "Connection: keep-alive"), and a body not framed by the
    // connection's end.
    bool keepAlive() const;

    // Why the parser failed, e.g. "malformed status line"; empty otherwise.
    QString failure() const { return m_failure; }
    // True when the failure is the body limit: "the reply declares N bytes, over the limit of L" or
    // "the reply body passed the limit of L bytes".
    bool refusedForSize() const { return m_refusedForSize; }

private:
    enum class Framing
    {
        None,       // no body: a reply to HEAD, 1xx, 204, 304, or Content-Length: 0
        Length,     // Content-Length
        Chunked,    // Transfer-Encoding: chunked
        UntilClose, // the end of the connection ends the body
    };
    enum class ChunkStep
    {
        Size,     // the chunk-size line, with its extensions
        Data,     // the chunk's bytes
        DataEnd,  // the line end after them
        Trailers, // trailer lines after the last chunk, up to an empty line
    };
    // Where a header's name and value lie in m_head.
    struct Field
    {
        int nameAt;
        int nameLength;
        int valueAt;
        int valueLength;
    };

    const char* feedHead(const char* p, const char* end);
    const char* feedBody(const char* p, const char* end);
    const char* feedChunked(const char* p, const char* end);
    // Collects one line of the chunked framing; true once it is whole, with `line` and `length` the
    // line without its end (in the input, or in m_line when it came in pieces). A trailer line
    // counts against the header limit, a chunk-size line against a limit of its own.
    bool takeLine(const char*& p, const char* end, bool trailer, const char*& line, int& length);
    bool parseStatusLine(const char* line, int length);
    bool parseFieldLine(const char* line, int length, Field* field) const;
    void chunkSizeLine(const char* line, int length);
    void finishHead();
    // Calls f(element, length) for each element of the comma lists of every header of that name,
    // trimmed, empty ones included.
    template <typename F>
    void forEachElement(const char* name, F f) const;
    void fail(const QString& why, bool refusedForSize = false);

    qint64 m_bodyLimit;
    bool m_bodyless = false;
    State m_state = State::Head;
    int m_status = 0;
    bool m_http11 = false;
    bool m_keepAlive = false;
    // The status line and headers of the response being read (no longer the interim ones).
    QByteArray m_head;
    int m_lineAt = 0; // where the line being collected starts in m_head
    QVector<Field> m_fields;
    // Header bytes of this response so far: its interim responses, its head and its trailers.
    qint64 m_headerBytes = 0;
    Framing m_framing = Framing::None;
    qint64 m_remaining = 0; // body bytes still to come (Length), or of the current chunk
    ChunkStep m_chunkStep = ChunkStep::Size;
    bool m_sawCr = false; // DataEnd: the CR of the line end has been seen
    QByteArray m_line;    // a line of the chunked framing that came in pieces
    QByteArray m_body;
    QString m_failure;
    bool m_refusedForSize = false;
};
