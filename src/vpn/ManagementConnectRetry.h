#pragma once

// When the management channel of an attempt is tried again after openvpn refused it. openvpn listens
// some milliseconds after it runs, and says so on its standard output: the first try after that
// report is made at once. Otherwise the tries follow a short series (the first delay, then twice the
// previous one, up to the longest), so that a child that is slow to listen costs few tries and one
// that has just begun to listen is not kept waiting.
class ManagementConnectRetry
{
public:
    ManagementConnectRetry(int firstDelayMs, int longestDelayMs);

    // A new child: no refusal yet, no report.
    void restart();
    // The child reported that its management port listens.
    void noteListening();
    // The delay before the next try after a refusal; advances the series.
    int nextDelayMs();

private:
    int m_firstDelayMs;
    int m_longestDelayMs;
    int m_nextDelayMs;
    bool m_reportedListening = false;
};
