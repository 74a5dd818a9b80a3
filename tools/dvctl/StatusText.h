#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantMap>

// What dvctl prints of the service's status, from the values by their names on the system bus
// (state/StatusValues.h lists them). Values that are missing are left out.
namespace StatusText {

// A few lines for a person, the tunnel first; times in UTC.
QString summary(const QVariantMap& values);
// The same for scripts: one JSON object with a member per group ("tunnel", "dns", "session",
// "backend", "update", "service"), each with the values by their keys; times as ISO 8601 UTC text,
// null for none.
QByteArray json(const QVariantMap& values);
// One line of `dvctl watch`: the time `at`, then "group.key=value" for each value in `changed`
// (quoted where it is empty or holds a space, '"' or '='; lists joined with ",").
QString change(const QDateTime& at, const QVariantMap& changed);

} // namespace StatusText
