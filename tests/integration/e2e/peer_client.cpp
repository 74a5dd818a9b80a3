// A client of the daemon's line protocol that runs as another user: it drops to the given uid (and
// that user's groups) first, then opens connections to 127.0.0.1:PORT one after another, sends the
// given lines on each, and waits up to WAIT ms for the daemon to close it. A series of several
// connections ends early at the first one that the daemon leaves open.
//
//   peer_client UID PORT COUNT WAIT [--hold] [--for MS] [LINE...]
//
// Prints "accepted=A refused=R other=O closed=C". With --hold, every connection stays open on this
// side until standard input ends, and "holding" is printed once all are made. With --for, no new
// connection is begun once MS milliseconds have passed (a flood of a bounded length).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {
bool dropTo(uid_t uid)
{
    gid_t gid = gid_t(uid);
    const passwd* user = ::getpwuid(uid);
    if (user) {
        gid = user->pw_gid;
        if (::initgroups(user->pw_name, gid) != 0)
            return false;
    } else if (::setgroups(0, nullptr) != 0) {
        return false;
    }
    return ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid;
}

// Reads until the peer closes or `waitMs` pass; the bytes read are appended to `received`.
bool readUntilClosed(int fd, int waitMs, std::string& received)
{
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return true;
        received.append(buffer, size_t(n));
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: peer_client UID PORT COUNT WAIT [--hold] [--for MS] [LINE...]\n");
        return 2;
    }
    const uid_t uid = uid_t(std::strtoul(argv[1], nullptr, 10));
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const int waitMs = std::atoi(argv[4]);
    int next = 5;
    const bool hold = next < argc && std::strcmp(argv[next], "--hold") == 0;
    if (hold)
        ++next;
    long forMs = -1;
    if (next + 1 < argc && std::strcmp(argv[next], "--for") == 0) {
        forMs = std::atol(argv[next + 1]);
        next += 2;
    }
    std::string lines;
    for (; next < argc; ++next)
        lines += std::string(argv[next]) + "\n";

    const rlimit files = {rlim_t(count) + 64, rlim_t(count) + 64};
    // Held connections need a descriptor each.
    if ((hold && ::setrlimit(RLIMIT_NOFILE, &files) != 0) || !dropTo(uid)) {
        std::fprintf(stderr, "cannot become uid %u: %s\n", unsigned(uid), std::strerror(errno));
        return 2;
    }

    int accepted = 0, refused = 0, other = 0, closed = 0;
    std::vector<int> held;
    timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const auto elapsedMs = [&start] {
        timespec now = {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return long(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    for (int i = 0; i < count && (forMs < 0 || elapsedMs() < forMs); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        if (!lines.empty() && ::write(fd, lines.data(), lines.size()) != ssize_t(lines.size()))
            std::fprintf(stderr, "connection %d: write failed: %s\n", i, std::strerror(errno));
        std::string received;
        const bool closedHere = readUntilClosed(fd, waitMs, received);
        closed += closedHere ? 1 : 0;
        if (received.rfind("CONNECTION_TO_DAEMON_ACCEPTED\n", 0) == 0)
            ++accepted;
        else if (received == "CONNECTION_TO_DAEMON_REFUSED\n")
            ++refused;
        else
            ++other;
        if (hold)
            held.push_back(fd);
        else
            ::close(fd);
        // A series stops at the first connection that the daemon left open.
        if (!closedHere && count > 1)
            break;
    }
    std::printf("accepted=%d refused=%d other=%d closed=%d\n", accepted, refused, other, closed);
    if (hold) {
        std::printf("holding\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    return 0;
}
