#pragma once

#include <QDateTime>
#include <QString>

#include <rapidjson/document.h>

// A new client version on offer: read from the backend's updates reply, carried between components
// in its text form (numbered key-value entries), and kept in that form in "client.update".
class Update
{
public:
    QString friendlyName() const { return m_friendlyName; }
    QString downloadUrl() const { return m_downloadUrl; }
    QString latestClientVersion() const { return m_latestClientVersion; }
    bool compulsoryUpgrade() const { return m_compulsoryUpgrade; }
    // Null until the update has been scheduled.
    QDateTime scheduledTime() const { return m_scheduledTime; }

    void setFriendlyName(const QString& name) { m_friendlyName = name; }
    void setDownloadUrl(const QString& url) { m_downloadUrl = url; }
    void setLatestClientVersion(const QString& version) { m_latestClientVersion = version; }
    void setCompulsoryUpgrade(bool compulsory) { m_compulsoryUpgrade = compulsory; }
    void setScheduledTime(const QDateTime& time) { m_scheduledTime = time; }

    // Fills the first four fields from an updates reply; members that are absent or not strings read
    // as empty texts. The scheduled time is left as it is.
    bool tryParseJson(const rapidjson::Value& document);
    // KEY0 version, KEY1 scheduled time, KEY2 download URL, KEY3 friendly name, KEY4 "1"/"0".
    QString toText() const;
    // Reads the text form by position; false (without a log line) when it has fewer than 5 entries.
    static bool tryParse(const QString& text, Update& out);

private:
    QString m_friendlyName;
    QString m_downloadUrl;
    QString m_latestClientVersion;
    bool m_compulsoryUpgrade = false;
    QDateTime m_scheduledTime;
};
