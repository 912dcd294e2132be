#pragma once
// What the children of the stall tests share: the preloaded stall library's controls, and a
// bounded wait for a condition.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stalltest {

// The stall library's controls (it is preloaded in the children), or exit 3.
struct sStall {
    int (*held)();
    void (*arm)();
    void (*release)();
};

inline sStall stallControls()
{
    const sStall stall{reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "pelmor_stall_held")),
                       reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "pelmor_stall_arm")),
                       reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "pelmor_stall_release"))};
    if (!stall.held || !stall.arm || !stall.release) {
        std::fprintf(stderr, "the stall library is not preloaded\n");
        std::_Exit(3);
    }
    return stall;
}

// Polls done until it holds (true) or limit has passed (false).
template <class F>
bool waitFor(F done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Environment variables that a test sets for its children, put back as they were (set or not)
// when it goes.
class cSavedEnvironment {
public:
    explicit cSavedEnvironment(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            fSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~cSavedEnvironment()
    {
        for (const auto& [name, value] : fSaved)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    cSavedEnvironment(const cSavedEnvironment&) = delete;
    cSavedEnvironment& operator=(const cSavedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};

}  // namespace stalltest
