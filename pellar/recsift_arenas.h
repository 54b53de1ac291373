// The result's strs of Recsift.SQ_LS, made in one pass from the id step's
// winners ("|" turned into "-" and the sequence reversed when its length is
// even as the characters are copied in), take the place of the records
// already read: the object allocator's arenas come from the log's own memory.
#pragma once

#include "frame/ops.h"
#include "pellar/recsift_ids.h"
#include "pellar/recsift_log.h"
#include "pellar/recsift_pages.h"

#include <cstddef>

#include <dlfcn.h>

namespace recsift {

// While one lives, the object allocator's new arenas come from memory the
// pass is done with -- the id step's entries, then the fronts of the log's
// records, of their places and of the winners, as the pass moves on -- when
// the allocator in place is the interpreter's own (it unmaps an arena, which
// any mapped memory may be); else they are made present as they are mapped.
// Either way a pass that makes many small objects costs no page fault per
// page.  The allocator in place is put back after.
class PresentArenas {
public:
    // A pass may run Python code (a signal handler) that makes another pass
    // while this one lives: the outermost one sets and puts back.
    PresentArenas(RecordLog& log, Winners& winners) : outermost_(depth_++ == 0) {
        if (!outermost_) return;
        PyObject_GetArenaAllocator(&outer());
        const bool own = interpreters_own(outer());
        log_ = own ? &log : nullptr;
        winners_ = own ? &winners : nullptr;
        done_ = 0;
        PyObjectArenaAllocator mine{nullptr, alloc, release};
        PyObject_SetArenaAllocator(&mine);
    }
    ~PresentArenas() {
        --depth_;
        if (!outermost_) return;
        PyObject_SetArenaAllocator(&outer());
        log_ = nullptr;
        winners_ = nullptr;
    }
    PresentArenas(const PresentArenas&) = delete;
    PresentArenas& operator=(const PresentArenas&) = delete;

    // The records before record i, their places and their winners are read
    // no more.
    void done_before(size_t i) {
        if (!outermost_ || !log_) return;
        log_->retire(i);
        done_ = i;
    }

private:
    static PyObjectArenaAllocator& outer() {
        static PyObjectArenaAllocator a;
        return a;
    }
    // The interpreter's own arena allocator: no context, and its code in the
    // interpreter's own image.
    static bool interpreters_own(const PyObjectArenaAllocator& a) {
        Dl_info theirs, interpreter;
        return a.ctx == nullptr && dladdr(reinterpret_cast<void*>(a.alloc), &theirs) &&
               dladdr(reinterpret_cast<void*>(&PyObject_Malloc), &interpreter) &&
               theirs.dli_fbase == interpreter.dli_fbase;
    }
    static void* alloc(void*, size_t size) {
        if (log_) {
            if (void* p = winners_->spare.give_away(size, winners_->spare_done)) return p;
            if (void* p = log_->recycle(size)) return p;
            if (void* p = winners_->at.give_away(size, done_ * sizeof(uint64_t))) return p;
        }
        void* p = outer().alloc(outer().ctx, size);
        if (p) make_present(p, size);
        return p;
    }
    static void release(void*, void* p, size_t size) { outer().free(outer().ctx, p, size); }

    const bool outermost_;
    static inline int depth_ = 0;
    static inline RecordLog* log_ = nullptr;
    static inline Winners* winners_ = nullptr;
    static inline size_t done_ = 0;
};

}  // namespace recsift
