#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// The requests the backend received, newest last, bounded so that long polling runs stay small.
// The password header is recorded masked; whether the credentials were accepted is kept instead.
class RequestJournal
{
public:
    struct Entry
    {
        std::string time; // UTC, ISO 8601 with milliseconds
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names lower-cased
        int status = 0;
    };

    explicit RequestJournal(std::size_t capacity = 2000) : m_capacity(capacity) {}

    void record(Entry entry);
    void clear();
    // {"total":n,"requests":[{"time","method","path","status","headers":{...}}]}; the newest
    // `limit` entries (all when 0), optionally only those whose path is `path`.
    std::string toJson(std::size_t limit, const std::string& path) const;

    static constexpr const char* kMaskedHeader = "x-dv-password";

private:
    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::size_t m_capacity;
    std::size_t m_total = 0;
};
