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
// dropped. No lock is held while a change runs, and the main thread never
// waits for another thread, so a worker that waits for one of its changes
// to have run (before this process hands over to another) does not wait
// for ever.
class UiQueue {
public:
    explicit UiQueue(tk::Interp& interp);
    ~UiQueue();  // main thread; drops whatever is still pending
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Any thread.
    void post(std::function<void()> change);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quellvar
