// The threads that work leaves the main queue on. Every job runs on a thread of its own (a job
// may block: a knock resolves host names, a device query reads the system), and every such
// thread belongs to the process's Workers: none is detached, and joinAll() at exit waits for the
// last of them. Owners do not use this directly: OwnedTasks::inBackground runs the job here and
// hands its result back on the main queue while the owner lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zelqa {

class Workers {
public:
    using Job = std::function<void()>;

    // The process's workers (never destroyed: join them with joinAll before leaving main).
    static Workers& shared();

    Workers();
    // Joins every job still running.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts `job` on a new thread, from any thread. After joinAll() a job is refused: false.
    bool run(Job job);
    // Waits until every job has returned and joins its thread; later run()s are refused. Not from
    // a job.
    void joinAll();
    // joinAll up to `deadline`: true when every job returned by then. The threads of jobs still
    // running are left to the process's end (which must then not run static destructors).
    bool joinAllUntil(std::chrono::steady_clock::time_point deadline);
    // Joins the threads of jobs that have returned; those still running are left alone.
    void reapFinished();
    // Jobs started and not yet returned.
    std::size_t running() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelqa
