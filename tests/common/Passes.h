#pragma once
// The loops every harness drives its poll pass with: pass until a condition holds or the real
// time runs out, or pass for a while.
#include <chrono>
#include <functional>

namespace testsupport {

// done is checked before every pass; false when the time ran out first.
template <typename Pass>
bool PassUntil(Pass&& pass, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pass();
    }
    return true;
}

template <typename Pass>
void PassFor(Pass&& pass, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) pass();
}

}  // namespace testsupport
