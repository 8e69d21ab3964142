#include "app/ui_queue.h"

#include <deque>
#include <mutex>

namespace quellvar {

struct UiQueue::State : std::enable_shared_from_this<UiQueue::State> {
    Tcl_Interp* interp;
    Tcl_ThreadId main_thread;

    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool wake_pending = false;  // a Tcl event is on its way to the main thread
    bool closed = false;

    void push(std::function<void()> change);
    void run_pending();
};

namespace {

// The event queued to the main thread; Tcl frees it with Tcl_Free.
struct WakeEvent {
    Tcl_Event header;
    std::shared_ptr<UiQueue::State>* state;  // owned, freed when handled or deleted
};

int handle_wake(Tcl_Event* event, int) {
    auto* wake = reinterpret_cast<WakeEvent*>(event);
    std::shared_ptr<UiQueue::State> state = std::move(*wake->state);
    delete wake->state;
    wake->state = nullptr;
    state->run_pending();
    return 1;
}

int is_ours(Tcl_Event* event, ClientData) {
    if (event->proc != handle_wake) return 0;
    delete reinterpret_cast<WakeEvent*>(event)->state;
    return 1;
}

}  // namespace

void UiQueue::State::push(std::function<void()> change) {
    bool wake = false;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        items.push_back(std::move(change));
        wake = !wake_pending;
        wake_pending = true;
    }
    if (!wake) return;
    // Only the first change of a batch wakes the main thread; it takes all
    // that is pending when it gets there.
    auto* event = reinterpret_cast<WakeEvent*>(Tcl_Alloc(sizeof(WakeEvent)));
    event->header.proc = handle_wake;
    event->header.nextPtr = nullptr;
    // The event cannot carry a shared_ptr itself: Tcl frees it as raw memory.
    event->state = new std::shared_ptr<State>(shared_from_this());
    Tcl_ThreadQueueEvent(main_thread, &event->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(main_thread);
}

void UiQueue::State::run_pending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(items);
        wake_pending = false;
        if (closed) return;
    }
    if (Tk_GetNumMainWindows() == 0) return;  // the window is gone: drop
    for (auto& change : batch) {
        try {
            change();
        } catch (const std::exception& e) {
            // Reported like any failure in an event handler; the rest still runs.
            Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
            Tcl_BackgroundException(interp, TCL_ERROR);
        }
        if (Tk_GetNumMainWindows() == 0) return;
    }
}

UiQueue::UiQueue(tk::Interp& interp) : state_(std::make_shared<State>()) {
    state_->interp = interp.raw();
    state_->main_thread = Tcl_GetCurrentThread();
}

UiQueue::~UiQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->items.clear();
    }
    Tcl_DeleteEvents(is_ours, nullptr);
}

void UiQueue::post(std::function<void()> change) { state_->push(std::move(change)); }

}  // namespace quellvar
