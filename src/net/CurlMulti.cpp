/*
 * Drives curl transfers from Qt's event loop. A transfer borrows an easy handle and is added; from
 * then on curl's callbacks only switch notifiers and set the timer, and the loop's events come
 * back through act(). That one hands the event to curl, reports finished transfers and then
 * decides whether the shutdown check must run. The watched and parked tables and the set of
 * running transfers are shared by all these steps without locks, so they belong to one thread.
 */
#include "net/CurlMulti.h"

#include "net/HttpTransfer.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <mutex>

namespace {
void initCurlOnce()
{
    // The constructor comes here too, so an object made without initGlobally() still finds curl
    // set up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
} // namespace

void CurlMulti::initGlobally()
{
    initCurlOnce();
}

CurlMulti::CurlMulti(QObject* parent)
    : QObject(parent), m_timer(new QTimer(this)), m_shutdownCheck(new QTimer(this))
{
    initCurlOnce();
    m_multi = curl_multi_init();
    m_share = curl_share_init();
    // One thread uses both handles, so the share needs no locks.
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, kCachedConnections);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    m_timer->setSingleShot(true);
    // CURL_SOCKET_TIMEOUT tells curl that time has passed, not that a socket is ready.
    connect(m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    m_shutdownCheck->setSingleShot(true);
    // Single-shot, yet it repeats while needed: act() ends in checkShutdowns(), which starts it
    // again.
    connect(m_shutdownCheck, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti()
{
    // Transfers still running lose their easy handles first; none of them is reported any more.
    const QSet<HttpTransfer*> transfers = m_transfers;
    // The loop walks a copy, so remove() may change m_transfers meanwhile.
    for (HttpTransfer* transfer : transfers)
        transfer->dropFromMulti();
    // curl_easy_reset() leaves the share attached, and curl refuses to free a share in use, so
    // spare handles go before it.
    for (CURL* easy : qAsConst(m_spareEasies))
        curl_easy_cleanup(easy);
    // Closing connections may still call onSocket(), which needs the watch tables, so the
    // notifiers are deleted afterwards.
    curl_multi_cleanup(m_multi);
    curl_share_cleanup(m_share);
    for (const QHash<curl_socket_t, Watch>* watches : {&m_watches, &m_parked}) {
        for (const Watch& w : *watches) {
            delete w.read;
            delete w.write;
        }
    }
}

CurlMulti* CurlMulti::forThisThread()
{
    thread_local QPointer<CurlMulti> multi;
    if (!multi) {
        multi = new CurlMulti();
        QCoreApplication* app = QCoreApplication::instance();
        QThread* thread = QThread::currentThread();
        // A QObject's parent must live in the same thread, so only the application's own thread
        // can use it as parent.
        if (app && app->thread() == thread)
            multi->setParent(app);
        else
            connect(thread, &QThread::finished, multi, &QObject::deleteLater, Qt::DirectConnection);
    }
    return multi;
}

CURL* CurlMulti::takeEasy()
{
    if (m_spareEasies.isEmpty())
        return curl_easy_init();
    return m_spareEasies.takeLast();
}

void CurlMulti::giveBackEasy(CURL* easy)
{
    if (m_spareEasies.size() >= kSpareEasies) {
        curl_easy_cleanup(easy);
        return;
    }
    // Nothing of the ended transfer stays set: no pointer to it, its headers or its buffers.
    curl_easy_reset(easy);
    m_spareEasies.append(easy);
}

bool CurlMulti::add(HttpTransfer* transfer, CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    // On failure the transfer is not recorded, and the handle stays with the caller.
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        return false;
    m_transfers.insert(transfer);
    return true;
}

void CurlMulti::remove(HttpTransfer* transfer, CURL* easy)
{
    // Out of the set first, so that finishDone() no longer reports this transfer.
    m_transfers.remove(transfer);
    curl_multi_remove_handle(m_multi, easy);
    checkShutdowns();
}

int CurlMulti::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*)
{
    auto* multi = static_cast<CurlMulti*>(self);
    if (what == CURL_POLL_REMOVE)
        multi->unwatch(socket);
    else
        multi->watch(socket, what);
    return 0;
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* self)
{
    // Called from inside curl: only the timer is set here, curl is called back from the loop.
    auto* multi = static_cast<CurlMulti*>(self);
    // A negative time-out means that curl wants no timer. Larger values than QTimer's int can hold
    // are capped.
    if (timeoutMs < 0)
        multi->m_timer->stop();
    else
        multi->m_timer->start(int(qMin(timeoutMs, long(INT_MAX))));
    return 0;
}

CurlMulti::Watch CurlMulti::takeWatch(curl_socket_t socket)
{
    // Parked notifiers are already connected for this socket number, so they need no new
    // connections.
    const auto parked = m_parked.find(socket);
    if (parked != m_parked.end()) {
        const Watch w = *parked;
        m_parked.erase(parked);
        m_parkOrder.removeOne(socket);
        return w;
    }
    Watch w{new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this),
            new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this)};
    connect(w.read, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_IN); });
    connect(w.write, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_OUT); });
    return w;
}

void CurlMulti::park(curl_socket_t socket, const Watch& w)
{
    m_parked.insert(socket, w);
    m_parkOrder.append(socket);
    // With sockets 11 to 14 parked, parking 15 makes five, so the notifiers of 11 go. The table
    // and the order list must lose an entry together.
    if (m_parkOrder.size() <= kParkedWatches)
        return;
    const Watch oldest = m_parked.take(m_parkOrder.takeFirst());
    oldest.read->deleteLater();
    oldest.write->deleteLater();
}

void CurlMulti::watch(curl_socket_t socket, int what)
{
    auto it = m_watches.find(socket);
    if (it == m_watches.end())
        it = m_watches.insert(socket, takeWatch(socket));
    const bool read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    // Parked notifiers come back off, new ones start on. For CURL_POLL_IN a new pair therefore
    // keeps read on and has write switched off.
    if (it->read->isEnabled() != read)
        it->read->setEnabled(read);
    if (it->write->isEnabled() != write)
        it->write->setEnabled(write);
}

void CurlMulti::unwatch(curl_socket_t socket)
{
    const auto it = m_watches.find(socket);
    if (it == m_watches.end())
        return;
    // Copied, because erase() ends the iterator's use.
    const Watch w = *it;
    m_watches.erase(it);
    // Off before curl closes the socket or leaves it idle; a new socket may get the same number at
    // once, and then finds these notifiers. The notifier may be the one whose signal is being
    // delivered: it is kept, or destroyed later.
    for (QSocketNotifier* notifier : {w.read, w.write}) {
        if (notifier->isEnabled())
            notifier->setEnabled(false);
    }
    park(socket, w);
}

void CurlMulti::act(curl_socket_t socket, int events)
{
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    // Completions may remove the last transfer or add another, so the shutdown check is decided
    // after them.
    finishDone();
    checkShutdowns();
}

void CurlMulti::checkShutdowns()
{
    const bool lingering = m_transfers.isEmpty() && !m_watches.isEmpty();
    // A running check is not restarted, or frequent socket events could keep putting it off.
    if (lingering && !m_shutdownCheck->isActive())
        m_shutdownCheck->start(kShutdownCheckMs);
    else if (!lingering && m_shutdownCheck->isActive())
        m_shutdownCheck->stop();
}

void CurlMulti::finishDone()
{
    // A finished transfer's receivers may start, end or destroy transfers, and run event loops of
    // their own; each message is taken whole before they run.
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        HttpTransfer* transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        // The pointer is looked up in the set before it is used, so a transfer already removed is
        // not called.
        if (transfer && m_transfers.contains(transfer))
            transfer->complete(result);
    }
}
