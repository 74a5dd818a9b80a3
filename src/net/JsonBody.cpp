/*
 * Builds a JSON object in a RapidJSON document that owns copies of the keys and texts it is given,
 * then appends its compact text to the caller's bytes.
 */
#include "net/JsonBody.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

JsonBody::JsonBody()
{
    m_document.SetObject();
}

void JsonBody::setString(const char* key, const QString& value)
{
    auto& allocator = m_document.GetAllocator();
    const QByteArray utf8 = value.toUtf8();
    // The length is passed along, so a NUL inside the text stays part of the value.
    m_document.AddMember(rapidjson::Value(key, allocator),
                         rapidjson::Value(utf8.constData(), rapidjson::SizeType(utf8.size()), allocator),
                         allocator);
}

void JsonBody::setInt(const char* key, int value)
{
    auto& allocator = m_document.GetAllocator();
    m_document.AddMember(rapidjson::Value(key, allocator), rapidjson::Value(value), allocator);
}

void JsonBody::serialize(QByteArray& out) const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    m_document.Accept(writer);
    out.append(buffer.GetString(), int(buffer.GetSize()));
}
