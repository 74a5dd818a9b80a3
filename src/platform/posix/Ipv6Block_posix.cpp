// The IPv6 block as routes of the main table, set and taken back over rtnetlink.
#include "platform/Ipv6Block.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
// The routes' protocol: "dravik" in no registry, only ours.
const unsigned char kProtocol = 0xd7;

struct RouteRequest
{
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
};

// Sends one route request and waits for the kernel's acknowledgement; `ignore` is an errno that counts
// as success (the route exists already, or is gone already).
bool changeRoute(int type, unsigned short flags, unsigned char firstByte, int ignore, Error& error)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        error = Error::last();
        return false;
    }
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = quint16(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET6;
    request.route.rtm_dst_len = 1;
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = kProtocol;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_UNREACHABLE;
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(16);
    unsigned char destination[16] = {};
    destination[0] = firstByte;
    std::memcpy(RTA_DATA(attribute), destination, 16);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    bool ok = false;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        error = Error::last();
    } else {
        char answer[1024];
        pollfd wait{fd, POLLIN, 0};
        const ssize_t got = ::poll(&wait, 1, 2000) == 1 ? ::recv(fd, answer, sizeof(answer), 0) : -1;
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (got < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) || header->nlmsg_type != NLMSG_ERROR) {
            error = Error::message(QStringLiteral("no answer from the kernel to a route change"));
        } else {
            const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            // Without IPv6 on the machine there is nothing to block.
            ok = code == 0 || code == ignore || code == EAFNOSUPPORT;
            if (!ok)
                error = Error::fromCode(code);
        }
    }
    ::close(fd);
    return ok;
}
} // namespace

bool blockIpv6(Error& error)
{
    return changeRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 0x00, EEXIST, error) &&
           changeRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 0x80, EEXIST, error);
}

bool unblockIpv6(Error& error)
{
    Error second;
    const bool first = changeRoute(RTM_DELROUTE, 0, 0x00, ESRCH, error);
    const bool other = changeRoute(RTM_DELROUTE, 0, 0x80, ESRCH, second);
    if (first && !other)
        error = second;
    return first && other;
}

} // namespace platform
