#pragma once

#include <QByteArray>
#include <QString>

#include <rapidjson/document.h>

// A JSON object built member by member and written as compact text. Members keep the order in
// which they were added; a key added twice gives two members of that name.
class JsonBody
{
public:
    JsonBody();

    void setString(const char* key, const QString& value);
    void setInt(const char* key, int value);
    // Writes the object into `out`, which is expected to be empty.
    void serialize(QByteArray& out) const;

private:
    rapidjson::Document m_document;
};
