#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QVector>

#include <curl/curl.h>

class HttpTransfer;
class QSocketNotifier;
class QTimer;

// libcurl's multi interface on the event loop of one thread. curl tells which sockets it waits on
// and for what (socket callback: a read and a write QSocketNotifier per socket) and when it wants to
// be called again (timer callback: one single-shot QTimer); the loop hands each event back to
// curl_multi_socket_action and finishes the transfers that curl reports done.
//
// The transfers of one multi share its connections (kept alive between requests), and through its
// share handle the DNS cache and the TLS sessions, so that a new connection resumes an earlier
// session. Everything happens on the thread that made the object.
//
// curl stops watching a connection whenever it goes idle between two requests, and watches it again
// for the next one. The notifiers of a socket that curl no longer watches are kept, off, for the
// next time that curl asks for that socket number, rather than made and destroyed for every request:
// each notifier made, switched or destroyed wakes the event loop once more.
//
// curl 8.9 and later end a connection that the server closes ("Connection: close") with a graceful
// TLS shutdown: they send close_notify, keep watching the socket for the peer's, and give up after a
// limit of their own (kCurlShutdownLimitMs). curl checks that limit only when it is called for a
// time-out, and asks for no timer to be called then. So while sockets are watched and no transfer
// runs, the multi calls curl every kShutdownCheckMs: a peer that never answers holds the socket at
// most kShutdownBoundMs. (Running transfers call curl for time-outs of their own.)
class CurlMulti : public QObject
{
    Q_OBJECT
public:
    // Idle connections kept for reuse: the polls need one, two when they overlap. More would only
    // hold places of the backend's.
    static constexpr long kCachedConnections = 4;
    // Connections to one host at a time. Above what the polls need even while connects hang (one a
    // second for the connect time-out), so that a poll does not wait behind them; a burst of
    // requests waits for a connection to come free instead of opening ever more.
    static constexpr long kConnectionsPerHost = 6;
    // Sockets whose notifiers are kept off for reuse; the longest unused go beyond that.
    static constexpr int kParkedWatches = 4;
    // Easy handles of ended transfers kept, reset to curl's defaults, for the next ones: making one
    // and freeing it again for every poll costs more than resetting it.
    static constexpr int kSpareEasies = 4;
    // curl's own limit for a connection's graceful shutdown (not settable through its API), how
    // often the multi calls curl while only such connections are watched, and so how long at most
    // a socket stays after its last transfer.
    static constexpr int kCurlShutdownLimitMs = 2000;
    static constexpr int kShutdownCheckMs = 1000;
    static constexpr int kShutdownBoundMs = kCurlShutdownLimitMs + kShutdownCheckMs;

    explicit CurlMulti(QObject* parent = nullptr);
    ~CurlMulti() override;

    // The instance of the calling thread, made on first use: the main thread's goes with the
    // application object, another QThread's when that thread finishes.
    static CurlMulti* forThisThread();
    // libcurl's (and OpenSSL's) process-wide set-up, once; main() calls it before any thread starts,
    // as libcurl asks, so that it never runs on a worker thread first.
    static void initGlobally();

    // Sockets that curl asks to be watched right now, sockets whose notifiers are kept for reuse,
    // and transfers running (for tests).
    int watchedSockets() const { return m_watches.size(); }
    int parkedWatches() const { return m_parked.size(); }
    int runningTransfers() const { return m_transfers.size(); }
    int spareEasies() const { return m_spareEasies.size(); }

private:
    friend class HttpTransfer;

    struct Watch
    {
        QSocketNotifier* read;
        QSocketNotifier* write;
    };

    // For HttpTransfer: an easy handle with curl's defaults (null when curl has none to give), and
    // one that is done with. A handle given back was added and removed again, or never added.
    CURL* takeEasy();
    void giveBackEasy(CURL* easy);
    // For HttpTransfer: starts and ends a transfer's easy handle. add() fails when curl refuses it.
    bool add(HttpTransfer* transfer, CURL* easy);
    void remove(HttpTransfer* transfer, CURL* easy);
    CURLSH* share() const { return m_share; }

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    Watch takeWatch(curl_socket_t socket);
    void park(curl_socket_t socket, const Watch& w);
    void watch(curl_socket_t socket, int what);
    void unwatch(curl_socket_t socket);
    void act(curl_socket_t socket, int events);
    void finishDone();
    // Starts or stops the shutdown check: on while sockets are watched and no transfer runs.
    void checkShutdowns();

    CURLM* m_multi;
    CURLSH* m_share;
    QTimer* m_timer;
    QTimer* m_shutdownCheck;
    QHash<curl_socket_t, Watch> m_watches;
    QHash<curl_socket_t, Watch> m_parked;
    QVector<curl_socket_t> m_parkOrder; // oldest first
    QSet<HttpTransfer*> m_transfers;
    QVector<CURL*> m_spareEasies;
};
