#include "platform/PeerCredentials.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
// An open descriptor, closed when it goes out of scope.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The address as IPv4, also when it comes in its IPv4-mapped IPv6 form.
bool ipv4(const QHostAddress& address, quint32& networkOrder)
{
    bool ok = false;
    const quint32 host = address.toIPv4Address(&ok);
    networkOrder = htonl(host);
    return ok;
}

// The kernel answers with the peer's socket as that socket sees itself: a socket of the IPv6 family
// that reached an IPv4 address names both ends in their IPv4-mapped form (::ffff:127.0.0.1). It is
// the same connection all the same.
bool sameConnection(const inet_diag_msg& answer, const inet_diag_sockid& asked)
{
    const inet_diag_sockid& found = answer.id;
    if (found.idiag_sport != asked.idiag_sport || found.idiag_dport != asked.idiag_dport)
        return false;
    if (answer.idiag_family == AF_INET)
        return found.idiag_src[0] == asked.idiag_src[0] && found.idiag_dst[0] == asked.idiag_dst[0];
    const auto mapped = [](const __be32* address, __be32 ipv4) {
        return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) && address[3] == ipv4;
    };
    return answer.idiag_family == AF_INET6 && mapped(found.idiag_src, asked.idiag_src[0]) &&
           mapped(found.idiag_dst, asked.idiag_dst[0]);
}
} // namespace

bool tcpPeerUser(const QHostAddress& local, quint16 localPort, const QHostAddress& peer, quint16 peerPort,
                 uint& uid)
{
    quint32 localAddress = 0;
    quint32 peerAddress = 0;
    if (!ipv4(local, localAddress) || !ipv4(peer, peerAddress))
        return false;

    // The kernel's socket diagnostics, asked for one socket by its four-tuple (what "ss -e" shows):
    // the peer's socket has the peer's address as its source.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(peerPort);
    request.body.id.idiag_dport = htons(localPort);
    request.body.id.idiag_src[0] = peerAddress;
    request.body.id.idiag_dst[0] = localAddress;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return false;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(netlink.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof(request)))
        return false;

    alignas(nlmsghdr) char buffer[8192];
    ssize_t received;
    do {
        received = ::recv(netlink.get(), buffer, sizeof(buffer), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return false;

    int remaining = int(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // A closed socket lingers without its process (inode 0); the kernel then names user 0 for a
        // socket in TIME_WAIT, so such a socket must not count as anyone's.
        if (!sameConnection(*answer, request.body.id) || answer->idiag_inode == 0 ||
            answer->idiag_state == TCP_LISTEN || answer->idiag_state == TCP_TIME_WAIT)
            return false;
        uid = answer->idiag_uid;
        return true;
    }
    return false;
}

} // namespace platform
