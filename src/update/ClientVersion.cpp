/*
 * Parses dotted version texts into numbers and orders them, with an empty component list standing
 * for an invalid version.
 */
#include "update/ClientVersion.h"

#include "net/BackendConfig.h"

#include <QStringList>

namespace {
const int kMaxDigits = 9; // every component fits an int
}

ClientVersion::ClientVersion(const QString& text)
{
    QVector<int> components;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        if (part.isEmpty() || part.size() > kMaxDigits)
            return;
        // Checked by hand because toInt would also accept a sign, as in "+1".
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return;
        }
        components.append(part.toInt());
    }
    // Assigned only after every part has passed, so "1.2.x" leaves the version invalid, not "1.2".
    m_components = components;
}

int ClientVersion::compare(const ClientVersion& other) const
{
    const int n = qMax(m_components.size(), other.m_components.size());
    for (int i = 0; i < n; ++i) {
        const int a = m_components.value(i, 0);
        const int b = other.m_components.value(i, 0);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

ClientVersion ClientVersion::running()
{
    return ClientVersion(runningText());
}

QString ClientVersion::runningText()
{
    return QLatin1String(clientVersion());
}
