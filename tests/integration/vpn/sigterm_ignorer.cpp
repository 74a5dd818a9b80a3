// A child that ignores SIGTERM and otherwise waits: only SIGKILL ends it early. It gives up by
// itself after two minutes so that no test can leave it behind for long.
#include <csignal>
#include <cstdio>
#include <unistd.h>

int main()
{
    std::signal(SIGTERM, SIG_IGN);
    std::printf("ignoring SIGTERM\n");
    std::fflush(stdout);
    for (int i = 0; i < 120; ++i)
        sleep(1);
    return 0;
}
