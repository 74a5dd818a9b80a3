#pragma once

#include <QString>

#include <functional>

// The updater's lines: to the system journal under the identifier "dravik_updater" (the service
// that started it may be stopped meanwhile, so they are not the service's lines), and to standard
// error as well when a person runs it from a terminal.
namespace UpdaterLog {

void info(const QString& text);
void error(const QString& text);

// For tests: every line goes to `sink` ("INFO: " or "ERROR: " and the text) instead; empty restores.
void setSink(std::function<void(const QString&)> sink);

} // namespace UpdaterLog
