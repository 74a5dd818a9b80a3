/*
 * Keeps the latest requests in a bounded queue and renders them as JSON. Recording, clearing and
 * reading share one mutex, as they may run on different threads.
 */
#include "RequestJournal.h"

#include "JsonText.h"

#include <vector>

void RequestJournal::record(Entry entry)
{
    // The lookup is exact, so the caller must pass header names in lower case for the password to
    // be masked.
    const auto masked = entry.headers.find(kMaskedHeader);
    if (masked != entry.headers.end())
        masked->second = "(hidden)";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
    // Counts dropped entries too: with a capacity of 2000, request 2001 leaves 2000 entries and a
    // total of 2001.
    ++m_total;
    while (m_entries.size() > m_capacity)
        m_entries.pop_front();
}

void RequestJournal::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_total = 0;
}

std::string RequestJournal::toJson(std::size_t limit, const std::string& path) const
{
    std::vector<Entry> chosen;
    std::size_t total = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        total = m_total;
        // Walks from the newest back, so that the limit keeps the latest matches. From A, B, C a
        // limit of 2 picks C, B, and the reversed loop below writes B, C.
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
            if (limit != 0 && chosen.size() == limit)
                break;
            if (path.empty() || it->path == path)
                chosen.push_back(*it);
        }
    }
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("total");
    w.Uint64(total);
    w.Key("requests");
    w.StartArray();
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        w.StartObject();
        w.Key("time");
        writeText(w, it->time);
        w.Key("method");
        writeText(w, it->method);
        w.Key("path");
        writeText(w, it->path);
        w.Key("status");
        w.Int(it->status);
        w.Key("headers");
        w.StartObject();
        for (const auto& header : it->headers) {
            writeText(w, header.first);
            writeText(w, header.second);
        }
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}
