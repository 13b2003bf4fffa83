#pragma once
// What every step of one landing reads and none changes: who pushes, into which repo,
// and until when.

#include <chrono>

#include "auth/auth.hpp"
#include "core/clock.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::gitbridge {
class LandedHeads;
}

namespace zerva::gitbridge::push {

struct PushContext {
    const store::Store& store;
    const store::Repo& repo;
    const auth::Principal* caller = nullptr;
    // The landing's time; past `deadline` it gives up before it writes anything.
    const core::Clock& clock;
    core::Clock::TimePoint deadline = core::Clock::TimePoint::max();
    // Heads of earlier landings a known parent may be; none: every parent is read whole.
    const LandedHeads* landed = nullptr;

    bool past_deadline() const { return clock.now() > deadline; }
};

} // namespace zerva::gitbridge::push
