// The machine's floor for a poll: the CPU that one plain loopback TCP round trip costs its client
// (200 bytes out, 2,600 bytes back, no TLS, no event loop) when round trips are spaced as a session's
// polls are. On a virtual machine a round trip after a second of sleep can cost tens of times what one
// right after another costs (cold caches and the wake-up), so it is measured at both paces.
//
//   bench_roundtrip [--rounds N] [--gap-ms MS]   N round trips MS apart (default 10, 1000), and as many
//                                                 again back to back
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
constexpr int kRequestBytes = 200;
constexpr int kReplyBytes = 2600;

double processCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Answers every request of the one connection with kReplyBytes until the client closes.
[[noreturn]] void serve(int listener)
{
    const int s = accept(listener, nullptr, nullptr);
    char in[4096];
    char out[kReplyBytes];
    std::memset(out, 'x', sizeof out);
    while (read(s, in, sizeof in) > 0) {
        if (write(s, out, sizeof out) != ssize_t(sizeof out))
            break;
    }
    _exit(0);
}

bool roundTrip(int s)
{
    char request[kRequestBytes];
    std::memset(request, 'q', sizeof request);
    if (write(s, request, sizeof request) != ssize_t(sizeof request))
        return false;
    char in[8192];
    int got = 0;
    while (got < kReplyBytes) {
        pollfd p{s, POLLIN, 0};
        poll(&p, 1, -1);
        const ssize_t n = read(s, in, sizeof in);
        if (n <= 0)
            return false;
        got += int(n);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    int rounds = 10;
    int gapMs = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--gap-ms")
            gapMs = std::max(0, std::atoi(argv[i + 1]));
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("bench_roundtrip: listen");
        return 1;
    }
    const pid_t server = fork();
    if (server == 0)
        serve(listener);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (server < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bench_roundtrip: connect");
        return 1;
    }

    bool ok = roundTrip(s); // the connection's first exchange is not measured
    const double spacedStart = processCpuUs();
    for (int i = 0; ok && i < rounds; ++i) {
        poll(nullptr, 0, gapMs);
        ok = roundTrip(s);
    }
    const double spaced = (processCpuUs() - spacedStart) / rounds;
    const double closeStart = processCpuUs();
    for (int i = 0; ok && i < rounds; ++i)
        ok = roundTrip(s);
    const double backToBack = (processCpuUs() - closeStart) / rounds;
    close(s);
    waitpid(server, nullptr, 0);
    if (!ok) {
        std::fprintf(stderr, "bench_roundtrip: the loopback exchange failed\n");
        return 1;
    }
    std::printf("round trip %d ms apart: %.1f us CPU\n", gapMs, spaced);
    std::printf("round trip back to back: %.1f us CPU\n", backToBack);
    return 0;
}
