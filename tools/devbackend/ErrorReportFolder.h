#pragma once

#include <mutex>
#include <string>
#include <vector>

// Keeps every error report received as one JSON file in a folder.
class ErrorReportFolder
{
public:
    explicit ErrorReportFolder(std::string folder) : m_folder(std::move(folder)) {}

    // Stores a body that is a JSON object; returns the file name, or an empty text (with a reason).
    std::string store(const std::string& body, std::string& error);
    std::vector<std::string> fileNames() const;
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    std::mutex m_mutex;
    unsigned m_sequence = 0;
};
