// Hands changes from the update worker to the thread that owns the window.
#pragma once

#include <functional>
#include <memory>

#include "app/tk_bridge.h"

namespace quellvar {

// Created on the thread that owns the Tk window and runs its event loop (the
// main thread). Changes posted from any thread run there, one after another,
// in the order they were posted; changes posted before the event loop runs
// wait for it. Once the window is gone, pending and later changes are
// dropped. The worker never waits for a change to run, and no lock is held
// while one runs.
class UiQueue {
public:
    // progress applies a merged progress value on the main thread.
    UiQueue(tk::Interp& interp, std::function<void(double)> progress);
    ~UiQueue();  // main thread; drops whatever is still pending
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Any thread.
    void post(std::function<void()> change);

    // Any thread. While the newest pending change is a progress value it is
    // replaced instead of queued behind, and progress alone wakes the main
    // thread at most 25 times a second, so a fast download cannot flood it.
    // A value never moves ahead of, or behind, other changes.
    void post_progress(double value);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quellvar
