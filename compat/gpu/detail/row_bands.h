// Sharing the rows of one large draw among helper threads that stay for the
// process (the software devices' row threads), so a draw neither starts nor
// ends a thread, nor allocates once the helpers exist.
//
// Thread use: any thread may call run_row_bands; one draw at a time has the
// helpers, and a draw that finds them taken runs all its rows itself (it never
// waits for another draw). The helpers take the nice value of the thread that
// first needed them.
#pragma once

#include <cstdint>

namespace compat::gpu::detail {

class row_job {
public:
    // Draws rows [from, to); called on the caller's thread and on helpers at once.
    virtual void rows(int32_t from, int32_t to) = 0;

protected:
    ~row_job() = default;
};

// Splits [from, to) into `bands` bands of equal height (the last may be
// shorter or empty) and runs them: the caller takes band 0 and any band no
// helper has claimed yet, and returns when every band is done.
void run_row_bands(int32_t from, int32_t to, unsigned bands, row_job& job);

// A row_job over a callable (kept by reference, so nothing is allocated).
template <class F>
class row_job_of final : public row_job {
public:
    explicit row_job_of(F& f) : f_(f) {}
    void rows(int32_t from, int32_t to) override { f_(from, to); }

private:
    F& f_;
};

template <class F>
void run_row_bands(int32_t from, int32_t to, unsigned bands, F& rows) {
    row_job_of<F> job(rows);
    run_row_bands(from, to, bands, static_cast<row_job&>(job));
}

}  // namespace compat::gpu::detail
