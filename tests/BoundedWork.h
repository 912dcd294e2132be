#pragma once
// Work that might block on a named pipe (an open or a read with no writer), run so that the
// test fails rather than hangs: on a thread of its own, waited for a bounded time, after which
// the pipes are opened for writing, which ends such a wait.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace boundedwork {

// True when the work ended within the limit. Its exceptions come out of this call.
template <typename tWork>
bool finishesWithin(std::chrono::milliseconds limit, const std::vector<std::string>& pipes,
                    tWork&& work) {
    std::future<void> done = std::async(std::launch::async, std::forward<tWork>(work));
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        for (const std::string& pipe : pipes) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    done.get();
    return inTime;
}

}  // namespace boundedwork
