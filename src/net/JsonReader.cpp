#include "net/JsonReader.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace {
// Hands every event on to the document and refuses to open more than the allowed levels.
class DepthLimit
{
public:
    DepthLimit(rapidjson::Document& document, int maxDepth) : m_document(document), m_maxDepth(maxDepth) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned i) { return m_document.Uint(i); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t i) { return m_document.Uint64(i); }
    bool Double(double d) { return m_document.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.Key(text, length, copy);
    }
    bool StartObject() { return open() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType members)
    {
        --m_depth;
        return m_document.EndObject(members);
    }
    bool StartArray() { return open() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements)
    {
        --m_depth;
        return m_document.EndArray(elements);
    }

private:
    bool open() { return ++m_depth <= m_maxDepth; }

    rapidjson::Document& m_document;
    int m_maxDepth;
    int m_depth = 0;
};
} // namespace

bool JsonReader::parse(const QByteArray& text, rapidjson::Document& out)
{
    bool parsed = false;
    auto generator = [&](rapidjson::Document& document) {
        DepthLimit limit(document, kMaxDepth);
        rapidjson::MemoryStream memory(text.constData(), size_t(text.size()));
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
        // The iterative parser keeps its state on the heap; the default one recurses per level.
        rapidjson::Reader reader;
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(input, limit).IsError();
        return parsed;
    };
    // Populate keeps the previous root when the generator fails: start from a null one.
    out.SetNull();
    out.Populate(generator);
    return parsed;
}
