#pragma once

#include <QByteArray>

#include <rapidjson/document.h>

// Parses JSON from the backend without recursion and with a nesting limit, so that no reply can
// exhaust the stack: a text nested deeper than kMaxDepth arrays and objects fails like any other
// text that is not JSON.
class JsonReader
{
public:
    static constexpr int kMaxDepth = 64;

    // Replaces `out` with the parsed text. On failure (not JSON, or nested too deep) `out` is left
    // with a null root and false is returned.
    static bool parse(const QByteArray& text, rapidjson::Document& out);
};
