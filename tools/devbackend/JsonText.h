/*
 * Small helpers for writing and reading JSON with RapidJSON. The readers return nothing both for
 * an absent member and for one of another type, so callers cannot tell these apart.
 */
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string>

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes a string value whole, NUL characters included.
inline void writeText(JsonWriter& w, const std::string& text)
{
    // The explicit length matters: the overload without one would stop at the first NUL.
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// A string member of an object, or nothing when it is absent or not a string.
inline std::optional<std::string> textMember(const rapidjson::Value& object, const char* name)
{
    // FindMember may only be called on an object; RapidJSON asserts otherwise.
    if (!object.IsObject())
        return std::nullopt;
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString())
        return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

inline std::optional<int> intMember(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return std::nullopt;
    const auto it = object.FindMember(name);
    // Only whole numbers in int range pass: 3 does, while 3.0 and 3000000000 give nothing.
    if (it == object.MemberEnd() || !it->value.IsInt())
        return std::nullopt;
    return it->value.GetInt();
}

inline std::optional<bool> boolMember(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return std::nullopt;
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsBool())
        return std::nullopt;
    return it->value.GetBool();
}
