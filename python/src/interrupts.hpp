// Ctrl-C during a search. Python runs its signal handlers only on the main thread and
// only while it holds the GIL, which a search releases; so a search started on the main
// thread takes the GIL back for a moment every few tens of milliseconds, between chunks
// of queries (the batches' chunk_check), and asks Python to run any pending handler. If
// one raised (KeyboardInterrupt for Ctrl-C), the check throws `interrupted`: the
// batch's other workers stop before their next chunk, every buffer is freed as the
// exception unwinds, and without_gil() raises the handler's exception once the GIL is
// held again. The tree is never changed by a search, so it stays usable.
//
// Searches started on other threads are not checked: Python delivers signals to the
// main thread only, which is not inside this search.
#ifndef QUORIX_PYTHON_INTERRUPTS_HPP
#define QUORIX_PYTHON_INTERRUPTS_HPP

#include <chrono>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include <quorix/queries/batch_chunk_check.hpp>

namespace quorix_python {

namespace py = pybind11;

// Thrown by a check that found a Python exception pending; that exception is the one
// the caller sees.
struct interrupted {};

class signal_watch {
public:
    // How often the caller's thread looks for pending signals: a Ctrl-C is answered
    // within this time plus the length of a chunk.
    static constexpr std::chrono::milliseconds interval{40};

    // Made with the GIL held, on the thread that runs the search.
    signal_watch() : caller_(std::this_thread::get_id()), last_(std::chrono::steady_clock::now()) {
        const py::module_ threading = py::module_::import("threading");
        active_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
    }
    signal_watch(const signal_watch&) = delete;
    signal_watch& operator=(const signal_watch&) = delete;

    // The batches' check; empty when the search does not run on the main thread. It
    // must not outlive this object.
    Quorix::Queries::chunk_check check() {
        if (!active_) return {};
        return [this] { poll(); };
    }

    // Runs pending handlers now and then, on the caller's thread only (the other
    // workers return at once). Called without the GIL.
    void poll() {
        if (std::this_thread::get_id() != caller_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < interval) return;
        last_ = now;
        bool raised = false;
        {
            py::gil_scoped_acquire held;
            raised = PyErr_CheckSignals() != 0;
        }
        if (raised) throw interrupted();
    }

private:
    std::thread::id caller_;
    std::chrono::steady_clock::time_point last_;
    bool active_ = false;
};

// fn() with the GIL released; a search stopped by a signal handler's exception
// raises that exception.
template <class Fn>
auto without_gil(Fn&& fn) {
    try {
        py::gil_scoped_release unlocked;
        return std::forward<Fn>(fn)();
    } catch (const interrupted&) {
        throw py::error_already_set();
    }
}

}  // namespace quorix_python

#endif
