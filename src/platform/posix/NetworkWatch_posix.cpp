// The kernel's routing reports (rtnetlink): a socket subscribed to link, address and route changes,
// read on the event loop, and one dump of each kind when watching starts.
#include "platform/NetworkWatch.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {
// Large enough for a dump's biggest message batch; the kernel never sends more per read.
const size_t kBufferSize = 64 * 1024;

QHostAddress addressFrom(int family, const void* data, size_t length)
{
    if (family == AF_INET && length >= 4) {
        quint32 raw;
        std::memcpy(&raw, data, 4);
        return QHostAddress(ntohl(raw));
    }
    if (family == AF_INET6 && length >= 16)
        return QHostAddress(static_cast<const quint8*>(data));
    return QHostAddress();
}

bool readLink(const nlmsghdr* header, NetworkEvent& event)
{
    // The length is checked before the fixed part is read; the other two readers do the same.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    event.kind = NetworkEvent::Kind::Link;
    event.linkIndex = info->ifi_index;
    // IFF_UP is the administrator's setting, IFF_LOWER_UP the carrier: an enabled port with its
    // cable pulled is not running.
    event.running = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_LOWER_UP);
    // Devices without a link-layer address have this type, tun devices among them.
    event.tunnelDevice = info->ifi_type == ARPHRD_NONE;
    event.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    int length = int(IFLA_PAYLOAD(header));
    // RTA_NEXT lowers length by each aligned attribute, and RTA_OK stops at one that would run
    // past the message.
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFLA_IFNAME)
            event.linkName =
                QString::fromLocal8Bit(static_cast<const char*>(RTA_DATA(a)),
                                       int(strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a))));
    }
    return true;
}

bool readAddress(const nlmsghdr* header, NetworkEvent& event)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return false;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    event.kind = NetworkEvent::Kind::Address;
    event.linkIndex = int(info->ifa_index);
    event.globalScope = info->ifa_scope == RT_SCOPE_UNIVERSE;
    // Collected first and chosen from afterwards, because the attributes may come in either order
    // and IPv6 usually sends IFA_ADDRESS alone.
    QHostAddress local;
    QHostAddress address;
    int length = int(IFA_PAYLOAD(header));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFA_LOCAL)
            local = addressFrom(info->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a));
        else if (a->rta_type == IFA_ADDRESS)
            address = addressFrom(info->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a));
    }
    // On point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is always our own.
    event.address = local.isNull() ? address : local;
    return !event.address.isNull();
}

// Only default routes of the main table; false for every other route.
bool readRoute(const nlmsghdr* header, NetworkEvent& event)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A prefix length of 0 matches every destination, which makes it a default route. Requiring
    // unicast leaves out unreachable and blackhole routes.
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST)
        return false;
    // The header field has only 8 bits; a table number such as 1000 comes in RTA_TABLE, which
    // therefore overrides it.
    quint32 table = info->rtm_table;
    event.kind = NetworkEvent::Kind::Route;
    int length = int(RTM_PAYLOAD(header));
    for (const rtattr* a = RTM_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(quint32))
            std::memcpy(&table, RTA_DATA(a), sizeof(quint32));
        else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
            std::memcpy(&event.linkIndex, RTA_DATA(a), sizeof(int));
        else if (a->rta_type == RTA_GATEWAY)
            event.gateway = addressFrom(info->rtm_family, RTA_DATA(a), RTA_PAYLOAD(a));
    }
    // Known only after all attributes are read, so the event is already filled in when this is
    // false; callers use it only on true.
    return table == RT_TABLE_MAIN;
}

// One event from one message; false for messages that carry none of interest.
bool readEvent(const nlmsghdr* header, NetworkEvent& event)
{
    switch (header->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        event.removed = header->nlmsg_type == RTM_DELLINK;
        return readLink(header, event);
    case RTM_NEWADDR:
    case RTM_DELADDR:
        event.removed = header->nlmsg_type == RTM_DELADDR;
        return readAddress(header, event);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        event.removed = header->nlmsg_type == RTM_DELROUTE;
        return readRoute(header, event);
    default:
        return false;
    }
}

// Returns a descriptor that the caller must close, or -1 with error set. With groups 0 the socket
// gets no change reports, only answers to its own requests.
int openRouteSocket(unsigned groups, Error& error)
{
    // Non-blocking, so that the notifier's handler can read until the queue is empty without
    // stalling the event loop.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        error = Error::last();
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        error = Error::last();
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

// Owns the subscribed socket and its notifier; destroying it ends the watch.
struct NetworkWatch::Watch
{
    int fd = -1;
    // Released with deleteLater: a watch may be stopped from a handler of its own notifier.
    QSocketNotifier* notifier = nullptr;
    ~Watch()
    {
        if (notifier) {
            // Must come before the close below: the notifier lives on until the event loop deletes
            // it, and the descriptor number may be reused by then.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        if (fd >= 0)
            ::close(fd);
    }
};

NetworkWatch::NetworkWatch(QObject* parent) : QObject(parent) {}

// Defined here because destroying m_watch needs the complete Watch type.
NetworkWatch::~NetworkWatch() = default;

bool NetworkWatch::isWatching() const
{
    return m_watch != nullptr;
}

void NetworkWatch::stop()
{
    // Does nothing when no watch is running.
    m_watch.reset();
}

bool NetworkWatch::start(Error& error)
{
    if (m_watch)
        return true;
    // Held locally until everything has worked, so each early return closes the socket and leaves
    // isWatching() false.
    auto watch = std::make_unique<Watch>();
    // Subscribed before the dump, so that a change during the dump is queued and not missed. Such
    // a change may therefore show up twice, in the snapshot and again as a report.
    watch->fd = openRouteSocket(
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, error);
    if (watch->fd < 0)
        return false;

    // The snapshot, on a socket of its own so that the reports queue meanwhile on the first one.
    const int dumpFd = openRouteSocket(0, error);
    if (dumpFd < 0)
        return false;
    std::vector<char> buffer(kBufferSize);
    // Links go first, so that an index is announced before the addresses and routes that refer to
    // it.
    const int kinds[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE};
    quint32 sequence = 0;
    bool ok = true;
    for (int kind : kinds) {
        struct
        {
            nlmsghdr header;
            rtgenmsg body;
        } request{};
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
        request.header.nlmsg_type = quint16(kind);
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence;
        // No particular family, so addresses and routes come for both IPv4 and IPv6.
        request.body.rtgen_family = AF_UNSPEC;
        if (::send(dumpFd, &request, request.header.nlmsg_len, 0) < 0) {
            error = Error::last();
            ok = false;
            break;
        }
        bool done = false;
        // Reads one dump to its end before the next request is sent, because a netlink socket runs
        // one dump at a time.
        while (ok && !done) {
            pollfd wait{dumpFd, POLLIN, 0};
            // The two seconds apply to each wait, not to the dump as a whole.
            if (::poll(&wait, 1, 2000) <= 0) {
                error = Error::message(QStringLiteral("no answer to the routing dump"));
                ok = false;
                break;
            }
            const ssize_t got = ::recv(dumpFd, buffer.data(), buffer.size(), 0);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                error = Error::last();
                ok = false;
                break;
            }
            int length = int(got);
            // One read usually carries many messages; NLMSG_NEXT takes each one's aligned size off
            // length.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                NetworkEvent event;
                // Tells state that existed at the start from later changes. Directly connected
                // handlers get these events before start() returns, while isWatching() is still
                // false.
                event.initial = true;
                if (readEvent(h, event))
                    emit sig_event(event);
            }
        }
        if (!ok)
            break;
    }
    ::close(dumpFd);
    if (!ok)
        return false;

    // Created after the dump, so queued reports are delivered only after the whole snapshot, once
    // control is back in the event loop.
    watch->notifier = new QSocketNotifier(watch->fd, QSocketNotifier::Read);
    // Copied by value, because a handler may destroy the Watch while the lambda is still running.
    const int fd = watch->fd;
    connect(watch->notifier, &QSocketNotifier::activated, this, [this, fd] {
        std::vector<char> readBuffer(kBufferSize);
        // Drains the socket; the empty queue shows as EAGAIN and ends the handler below.
        for (;;) {
            const ssize_t got = ::recv(fd, readBuffer.data(), readBuffer.size(), 0);
            if (got <= 0) {
                // ENOBUFS: reports were lost; the next ones still arrive, and a lost change of the
                // way out is followed by the address or route reports that complete it.
                if (got < 0 && errno == EINTR)
                    continue;
                return;
            }
            int length = int(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(readBuffer.data()); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                NetworkEvent event;
                if (readEvent(h, event))
                    emit sig_event(event);
                // A handler may have stopped the watch: its socket is gone.
                if (!m_watch)
                    return;
            }
        }
    });
    m_watch = std::move(watch);
    return true;
}

} // namespace platform
