/*
 * Tests whether count more descriptors can be had by actually opening that many and closing them
 * again, so the answer holds only for that moment.
 */
#include "platform/Descriptors.h"

#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool descriptorsAvailable(int count)
{
    std::vector<int> opened;
    opened.reserve(static_cast<size_t>(count > 0 ? count : 0));
    bool available = true;
    for (int i = 0; i < count; ++i) {
        // Later ones duplicate the first, which needs no further path lookup.
        const int fd = opened.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                                      : ::fcntl(opened.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            available = false;
            break;
        }
        opened.push_back(fd);
    }
    for (int fd : opened)
        ::close(fd);
    return available;
}

} // namespace platform
