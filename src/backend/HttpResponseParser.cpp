/*
 * Turns the bytes of a connection into one HTTP response at a time, in whatever pieces they come.
 * feed() loops on the state: feedHead() gathers and checks lines until finishHead() picks the
 * framing, then feedBody() collects the body, through feedChunked() for the chunked coding. Each
 * of these returns the position it reached, and fail() ends the loop by changing the state.
 * Complete and Failed last until reset(), so a caller resets between responses and feeds again the
 * bytes that feed() left unused.
 */
#include "backend/HttpResponseParser.h"

#include <cstring>
#include <limits>

namespace {
const char* const kHeadersTooLong = "the reply headers passed the limit of %1 bytes";
const char* const kDeclared = "the reply declares %1 bytes, over the limit of %2";
const char* const kTooLong = "the reply body passed the limit of %1 bytes";
const char* const kClosedEarly = "the connection closed before the reply was complete";

// A body is one QByteArray: a limit beyond what one can hold is taken as this.
const qint64 kLargestBodyLimit = qint64(1) << 30;
// A chunk-size line is a hex number and extensions, which are ignored; backends send none.
const qint64 kChunkLineLimit = 4096;
// What a body of declared length reserves before it arrives; the rest grows as it does.
const qint64 kReserveLimit = 256 * 1024;

// The characters of a header name (tchar).
struct TokenTable
{
    constexpr TokenTable()
    {
        for (int c = '0'; c <= '9'; ++c)
            token[c] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            token[c] = token[c - 'a' + 'A'] = true;
        for (const char* c = "!#$%&'*+-.^_`|~"; *c; ++c)
            token[static_cast<unsigned char>(*c)] = true;
    }
    // Zeroed before the constructor's body runs, though declared after it, so the body only has to
    // set the characters that are allowed.
    bool token[256] = {};
};
constexpr TokenTable kTokens;

bool isToken(char c)
{
    // Without the cast a byte from 0x80 up could be negative and index before the table.
    return kTokens.token[static_cast<unsigned char>(c)];
}

bool isWhite(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// What a header value, a reason phrase or a chunk extension may hold: no control bytes but HTAB.
bool isFieldChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so non-ASCII text in a value is accepted; compared as signed chars
    // they would fall below 0x20.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of a line that ends in LF, without the LF and a CR before it.
int lineLength(const char* line, int withEnd)
{
    // withEnd counts the LF: "OK\r\n" (4) and "OK\n" (3) both give 2, and a lone LF gives 0.
    int length = withEnd - 1;
    if (length > 0 && line[length - 1] == '\r')
        --length;
    return length;
}

bool equalsNoCase(const char* text, int length, const char* word)
{
    // The lengths must agree first: text is a slice with no terminating null, and comparing just
    // its length would let "clo" match "close".
    return int(qstrlen(word)) == length && qstrnicmp(text, word, uint(length)) == 0;
}
} // namespace

// A negative limit becomes 0, which still admits replies with an empty body. The upper bound keeps
// body sizes within int, which the casts in the body readers rely on.
HttpResponseParser::HttpResponseParser(qint64 bodyLimit)
    : m_bodyLimit(qBound<qint64>(0, bodyLimit, kLargestBodyLimit))
{}

void HttpResponseParser::reset(bool bodyless)
{
    // The reply to HEAD may declare a length that no body follows, and nothing in its bytes tells
    // so; the caller has to say it before feeding them.
    m_bodyless = bodyless;
    m_state = State::Head;
    m_status = 0;
    m_http11 = false;
    m_keepAlive = false;
    m_head.clear();
    m_lineAt = 0;
    m_fields.clear();
    m_headerBytes = 0;
    m_framing = Framing::None;
    m_remaining = 0;
    m_chunkStep = ChunkStep::Size;
    m_sawCr = false;
    m_line.clear();
    m_body.clear();
    m_failure.clear();
    m_refusedForSize = false;
}

qint64 HttpResponseParser::feed(const char* data, qint64 size)
{
    if (!data || size <= 0)
        return 0;
    const char* p = data;
    const char* const end = data + size;
    // The state is read again each round because one piece may hold the end of the head and the
    // start of the body. A result below size means the response ended or failed; the rest is not
    // kept here.
    while (p < end) {
        if (m_state == State::Head)
            p = feedHead(p, end);
        else if (m_state == State::Body)
            p = feedBody(p, end);
        else
            break;
    }
    return p - data;
}

void HttpResponseParser::finishAtClose()
{
    // A close after a whole response, or after a failure, changes nothing, so the first failure
    // text stays. A close before the first byte counts as an early one.
    if (m_state == State::Body && m_framing == Framing::UntilClose)
        m_state = State::Complete;
    else if (m_state == State::Head || m_state == State::Body)
        fail(QString::fromLatin1(kClosedEarly));
}

bool HttpResponseParser::headersComplete() const
{
    // False after a failure, even one that came in the body; keepAlive() relies on that.
    return m_state == State::Body || m_state == State::Complete;
}

QByteArray HttpResponseParser::header(const char* name) const
{
    const int length = int(qstrlen(name));
    for (const Field& field : m_fields) {
        // The value is copied out of m_head, so it outlives the next reset(). Of repeated headers
        // the first one wins.
        if (field.nameLength == length &&
            qstrnicmp(m_head.constData() + field.nameAt, name, uint(length)) == 0)
            return QByteArray(m_head.constData() + field.valueAt, field.valueLength);
    }
    return QByteArray();
}

bool HttpResponseParser::keepAlive() const
{
    // m_keepAlive is settled with the headers, so this can be true while the body is still
    // arriving; the connection is free only once the state is Complete.
    return headersComplete() && m_keepAlive;
}

// The head is collected line by line; each line is checked when its end arrives, the framing is
// settled when the empty line after the headers does.
const char* HttpResponseParser::feedHead(const char* p, const char* end)
{
    while (p < end && m_state == State::Head) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const qint64 take = (lf ? lf + 1 : end) - p;
        // Checked before the bytes are stored, and for unfinished lines too, so a line that never
        // ends cannot grow m_head past the limit. Exactly kHeaderLimit bytes still pass.
        if (m_headerBytes + take > kHeaderLimit) {
            fail(QString::fromLatin1(kHeadersTooLong).arg(kHeaderLimit));
            return p;
        }
        m_head.append(p, int(take));
        m_headerBytes += take;
        p += take;
        // The partial line stays in m_head and m_lineAt still marks its start, so the next call
        // only searches the new bytes for the LF.
        if (!lf)
            break;

        const int lineAt = m_lineAt;
        m_lineAt = m_head.size();
        // Taken after the append, which may move the buffer. finishHead() may clear m_head, so the
        // pointer is not used after that call.
        const char* line = m_head.constData() + lineAt;
        const int length = lineLength(line, m_head.size() - lineAt);
        // Offset 0 marks the status line, after reset() and after an interim response alike. An
        // empty line here is therefore malformed, not the end of the headers.
        if (lineAt == 0) {
            if (!parseStatusLine(line, length))
                fail(QStringLiteral("malformed status line"));
        } else if (length == 0) {
            // This may leave the state at Head, after an interim response; the loop then goes on
            // with the next status line.
            finishHead();
        } else {
            Field field;
            if (!parseFieldLine(line, length, &field)) {
                fail(QStringLiteral("malformed header line"));
            } else {
                // Offsets, unlike pointers, survive a growing m_head. After "HTTP/1.1 200 OK\r\n"
                // (17 bytes), the value of "Content-Length: 5" moves from 16 to 33.
                field.nameAt += lineAt;
                field.valueAt += lineAt;
                m_fields.append(field);
            }
        }
    }
    return p;
}

// "HTTP/1.1 200 OK": the version, a three-digit status and a reason phrase, which may be empty.
bool HttpResponseParser::parseStatusLine(const char* line, int length)
{
    // "HTTP/1.1 200" is the shortest line accepted, at 12 characters; testing the length first
    // keeps the fixed indexes below inside the line.
    if (length < 12 || std::memcmp(line, "HTTP/1.", 7) != 0 || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ')
        return false;
    if (line[9] < '1' || line[9] > '5' || !isDigit(line[10]) || !isDigit(line[11]))
        return false;
    // Refuses a longer number such as "HTTP/1.1 2000".
    if (length > 12 && line[12] != ' ')
        return false;
    for (int i = 13; i < length; ++i) {
        if (!isFieldChar(line[i]))
            return false;
    }
    // Stored only after every check has passed, so status() stays 0 for a malformed line.
    m_http11 = line[7] == '1';
    m_status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return true;
}

// "Name: value": a token, a colon right after it, and a value trimmed of white space. A line that
// starts with white space would continue the previous one (obsolete line folding): malformed.
bool HttpResponseParser::parseFieldLine(const char* line, int length, Field* field) const
{
    int colon = 0;
    while (colon < length && isToken(line[colon]))
        ++colon;
    if (colon == 0 || colon == length || line[colon] != ':')
        return false;
    // "Host: a " has its colon at 4; trimming leaves from = 6 and to = 7, a value of length 1. An
    // empty value is allowed: from and to meet.
    int from = colon + 1;
    int to = length;
    while (from < to && isWhite(line[from]))
        ++from;
    while (to > from && isWhite(line[to - 1]))
        --to;
    for (int i = from; i < to; ++i) {
        if (!isFieldChar(line[i]))
            return false;
    }
    *field = Field{0, colon, from, to - from};
    return true;
}

// Repeated headers are treated as one list. "a,,b" calls f with "a", an empty element and "b"; an
// empty value gives one call of length 0. The pointers lead into m_head, so f must not change it.
template <typename F>
void HttpResponseParser::forEachElement(const char* name, F f) const
{
    const int nameLength = int(qstrlen(name));
    for (const Field& field : m_fields) {
        if (field.nameLength != nameLength ||
            qstrnicmp(m_head.constData() + field.nameAt, name, uint(nameLength)) != 0)
            continue;
        const char* at = m_head.constData() + field.valueAt;
        const char* const end = at + field.valueLength;
        for (;;) {
            const auto* comma = static_cast<const char*>(std::memchr(at, ',', size_t(end - at)));
            const char* from = at;
            const char* to = comma ? comma : end;
            while (from < to && isWhite(*from))
                ++from;
            while (to > from && isWhite(to[-1]))
                --to;
            f(from, int(to - from));
            if (!comma)
                break;
            at = comma + 1;
        }
    }
}

// How the body is framed, after RFC 9112 section 6.3.
void HttpResponseParser::finishHead()
{
    if (m_status < 200) {
        // Requests never ask for an upgrade.
        if (m_status == 101) {
            fail(QStringLiteral("unrequested protocol switch"));
            return;
        }
        // An interim response: the final one follows. Its bytes stay counted against the limit.
        m_head.clear();
        // Makes feedHead() take the next line as a status line; the old offset would lie beyond
        // the emptied m_head.
        m_lineAt = 0;
        m_fields.clear();
        m_status = 0;
        return;
    }

    bool close = false;
    bool keepAliveListed = false;
    forEachElement("connection", [&](const char* option, int length) {
        if (equalsNoCase(option, length, "close"))
            close = true;
        else if (equalsNoCase(option, length, "keep-alive"))
            keepAliveListed = true;
    });
    // "close" wins over "keep-alive" when both are listed.
    m_keepAlive = !close && (m_http11 || keepAliveListed);
    m_state = State::Body;

    // Decided before the length headers are read: these replies may carry a Content-Length that
    // describes a body not sent, and waiting for it would stall the connection.
    if (m_bodyless || m_status == 204 || m_status == 304) {
        m_state = State::Complete;
        return;
    }

    bool coded = false;
    int codings = 0;
    bool chunked = false;
    forEachElement("transfer-encoding", [&](const char* coding, int length) {
        coded = true;
        // Empty elements are not counted, yet they set coded, so a Transfer-Encoding without a
        // value is refused below. "gzip, chunked" counts two codings and is refused as well.
        if (length > 0) {
            ++codings;
            chunked = equalsNoCase(coding, length, "chunked");
        }
    });
    bool hasLength = false;
    bool lengthMalformed = false;
    qint64 declared = -1;
    forEachElement("content-length", [&](const char* digits, int length) {
        hasLength = true;
        qint64 value = 0;
        for (int i = 0; i < length; ++i) {
            const int digit = digits[i] - '0';
            // The digit test comes first, so digit is 0 to 9 in the overflow test, which runs
            // before the multiplication. After 922337203685477580 a 7 still fits and an 8 does
            // not.
            if (!isDigit(digits[i]) || value > (std::numeric_limits<qint64>::max() - digit) / 10) {
                lengthMalformed = true;
                return;
            }
            value = value * 10 + digit;
        }
        // Repeating the same length is accepted: "5, 5" declares 5, while "5, 6" is malformed.
        if (length == 0 || (declared >= 0 && value != declared))
            lengthMalformed = true;
        declared = value;
    });

    if (coded) {
        // Both framings at once is how responses are smuggled; HTTP/1.0 has no transfer codings.
        if (hasLength)
            fail(QStringLiteral("content length with transfer coding"));
        else if (codings != 1 || !chunked || !m_http11)
            fail(QStringLiteral("unsupported transfer coding"));
        else
            m_framing = Framing::Chunked;
    } else if (hasLength) {
        if (lengthMalformed) {
            fail(QStringLiteral("malformed content length"));
        } else if (declared > m_bodyLimit) {
            fail(QString::fromLatin1(kDeclared).arg(declared).arg(m_bodyLimit), true);
        } else if (declared == 0) {
            // Completed here because feedBody() runs only when more bytes come, and none may
            // follow.
            m_state = State::Complete;
        } else {
            m_framing = Framing::Length;
            m_remaining = declared;
            m_body.reserve(int(qMin(declared, kReserveLimit)));
        }
    } else {
        // The state stays at Body whatever arrives, until finishAtClose() completes the response.
        m_framing = Framing::UntilClose;
        m_keepAlive = false;
    }
}

const char* HttpResponseParser::feedBody(const char* p, const char* end)
{
    switch (m_framing) {
    case Framing::Length: {
        // Bytes past the declared length are left for the next response. The limit needs no test
        // here, since finishHead() has compared the whole length with it.
        const qint64 take = qMin(m_remaining, qint64(end - p));
        m_body.append(p, int(take));
        m_remaining -= take;
        if (m_remaining == 0)
            m_state = State::Complete;
        return p + take;
    }
    case Framing::UntilClose: {
        const qint64 take = end - p;
        // The body may fill the limit exactly; a piece that would pass it is not stored at all.
        if (take > m_bodyLimit - m_body.size()) {
            fail(QString::fromLatin1(kTooLong).arg(m_bodyLimit), true);
            return p;
        }
        m_body.append(p, int(take));
        return end;
    }
    case Framing::Chunked:
        return feedChunked(p, end);
    case Framing::None:
        break;
    }
    m_state = State::Complete;
    return p;
}

const char* HttpResponseParser::feedChunked(const char* p, const char* end)
{
    // "5\r\nhello\r\n" passes through Size, Data and DataEnd and back to Size; "0\r\n\r\n" goes
    // from Size to Trailers and completes there. Every step can stop at the end of the input and
    // resume in the next call.
    while (p < end && m_state == State::Body) {
        const char* line = nullptr;
        int length = 0;
        switch (m_chunkStep) {
        case ChunkStep::Size:
            if (takeLine(p, end, false, line, length)) {
                chunkSizeLine(line, length);
                // Only now, as line may point into m_line; left uncleared, the next line would be
                // joined to this one.
                m_line.clear();
            }
            break;
        case ChunkStep::Data: {
            // m_remaining is above 0 here, because a chunk of size 0 goes to Trailers instead.
            const qint64 take = qMin(m_remaining, qint64(end - p));
            m_body.append(p, int(take));
            p += take;
            m_remaining -= take;
            if (m_remaining == 0) {
                m_chunkStep = ChunkStep::DataEnd;
                m_sawCr = false;
            }
            break;
        }
        case ChunkStep::DataEnd:
            // The line end may be CRLF or a lone LF, and may be split between two calls, so the CR
            // is remembered in a field. A second CR is malformed.
            if (*p == '\r' && !m_sawCr) {
                m_sawCr = true;
                ++p;
            } else if (*p == '\n') {
                m_chunkStep = ChunkStep::Size;
                ++p;
            } else {
                fail(QStringLiteral("malformed chunk"));
            }
            break;
        case ChunkStep::Trailers:
            if (takeLine(p, end, true, line, length)) {
                // Trailers are checked like headers but dropped, so header() does not find them.
                Field ignored;
                if (length == 0)
                    m_state = State::Complete;
                else if (!parseFieldLine(line, length, &ignored))
                    fail(QStringLiteral("malformed trailer line"));
                m_line.clear();
            }
            break;
        }
    }
    return p;
}

bool HttpResponseParser::takeLine(const char*& p, const char* end, bool trailer, const char*& line,
                                  int& length)
{
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const qint64 take = (lf ? lf + 1 : end) - p;
    if (trailer) {
        if (m_headerBytes + take > kHeaderLimit) {
            fail(QString::fromLatin1(kHeadersTooLong).arg(kHeaderLimit));
            return false;
        }
        // Each piece is counted as it is taken, so a trailer line that comes in parts is counted
        // once.
        m_headerBytes += take;
    } else if (m_line.size() + take > kChunkLineLimit) {
        fail(QStringLiteral("malformed chunk"));
        return false;
    }
    if (lf && m_line.isEmpty()) {
        // The whole line is in the input: read it there.
        line = p;
        length = lineLength(p, int(take));
    } else {
        // The result is meaningful only when the LF was found; until then the pieces are just
        // kept, and the caller ignores line and length.
        m_line.append(p, int(take));
        line = m_line.constData();
        length = lineLength(line, m_line.size());
    }
    p += take;
    return lf != nullptr;
}

// "1a2b;name=value": the chunk's size in hex, and extensions, which are ignored. Size 0 is the last
// chunk. A chunk that would take the body past its limit is refused before its bytes arrive.
void HttpResponseParser::chunkSizeLine(const char* line, int length)
{
    qint64 size = 0;
    int i = 0;
    for (; i < length && hexValue(line[i]) >= 0; ++i) {
        // Tested before the shift, which would otherwise overflow. "1a" gives 1, then 16 + 10 =
        // 26.
        if (size > (std::numeric_limits<qint64>::max() >> 4)) {
            fail(QStringLiteral("malformed chunk"));
            return;
        }
        size = (size << 4) | hexValue(line[i]);
    }
    // Noted before blanks are skipped, since they advance i too and a line of blanks alone has no
    // size.
    const bool sized = i > 0;
    while (i < length && isWhite(line[i]))
        ++i;
    bool valid = sized && (i == length || line[i] == ';');
    for (; valid && i < length; ++i)
        valid = isFieldChar(line[i]);
    if (!valid) {
        fail(QStringLiteral("malformed chunk"));
    } else if (size == 0) {
        m_chunkStep = ChunkStep::Trailers;
    } else if (size > m_bodyLimit - m_body.size()) {
        // With a limit of 10 and 6 bytes collected, a chunk of 4 passes and one of 5 is refused.
        fail(QString::fromLatin1(kTooLong).arg(m_bodyLimit), true);
    } else {
        m_remaining = size;
        m_chunkStep = ChunkStep::Data;
    }
}

// Drops the partial body so it cannot be taken for a whole one, while the status and headers
// already read remain. Only reset() leads out of Failed.
void HttpResponseParser::fail(const QString& why, bool refusedForSize)
{
    m_state = State::Failed;
    m_failure = why;
    m_refusedForSize = refusedForSize;
    m_keepAlive = false;
    m_body.clear();
}
