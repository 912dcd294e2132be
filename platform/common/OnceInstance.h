#pragma once

#include <atomic>

// The object in `slot`, made on first use by whichever thread comes first. Static destructors
// never free it (threads may still use it while they run); the library's unload frees it.
template <class T>
T& onceInstance(std::atomic<T*>& slot) {
    T* current = slot.load(std::memory_order_acquire);
    if (current)
        return *current;
    auto* made = new T();
    if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel))
        return *made;
    delete made;  // another thread's came first
    return *current;
}
