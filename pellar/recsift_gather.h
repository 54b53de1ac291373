// Before Recsift.SQ_LS's result pass: the records it would read out of file
// order -- an id's latest record, where that is not the id's first -- copied
// into the id step's spare memory, in the order the pass reads them.  The
// pass then reads the log and the copies each from start to end; only this
// loop reads the log at random, asking for its records well ahead, with
// nothing else between the reads.
#pragma once

#include "frame/ops.h"
#include "pellar/recsift_ids.h"
#include "pellar/recsift_log.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace recsift {

// at[first] of a record copied: kGathered | its offset / 4 << 32 | Winners::kKept.
struct Gathered {
    static constexpr uint64_t kGathered = uint64_t(1) << 62;
    static constexpr uint64_t kMaxWords = (uint64_t(1) << 30) - 1;

    static bool is(uint64_t w) { return w & kGathered; }
    static size_t offset(uint64_t w) { return (size_t)(w >> 32 & kMaxWords) * 4; }
    static uint64_t at(size_t offset) { return kGathered | (uint64_t)(offset / 4) << 32 | Winners::kKept; }
};

// Copies the kept winners that are not their ids' first records into
// w.spare, as long as there is room (the latest ones first); the rest stay
// where they are.
inline void gather(const RecordLog& log, Winners& w, frame::Loc loc = frame::Loc::current()) {
    std::vector<uint32_t> moved;  // their first records, in order
    for (size_t first = 0; first < w.at.size(); ++first) {
        const uint64_t v = w.at[first];
        if ((v & Winners::kKept) && Winners::latest(v) != first) moved.push_back((uint32_t)first);
    }
    if (moved.empty()) return;
    // The copies go from the end of the spare memory down, the last one
    // first: they lie in the pass's order, and the memory before them is free
    // for the pass's strs from its start.
    char* to = reinterpret_cast<char*>(w.spare.data());
    size_t top = std::min(w.spare.size() * sizeof(detail::Entry), (size_t)Gathered::kMaxWords * 4);
    auto latest = [&](size_t k) { return Winners::latest(w.at[moved[k]]); };
    // (The records' places twice as far ahead: a record's address waits for its place.)
    constexpr size_t kAhead = 8;
    frame::SignalCheck signals;
    for (size_t k = moved.size(); k-- > 0;) {
        signals(loc);
        if (k >= 2 * kAhead) log.prefetch_place(latest(k - 2 * kAhead));
        if (k >= kAhead) {
            const char* p = log.address(latest(k - kAhead));
            __builtin_prefetch(p);
            __builtin_prefetch(p + 63);
        }
        const Record r = log[latest(k)];
        const size_t size = r.nbytes();
        if (size > top) break;
        top -= size;
        std::memcpy(to + top, r.bytes(), size);
        w.at[moved[k]] = Gathered::at(top);
    }
    // The copies go to a new owner only once the pass has read them.
    w.spare_done = top;
}

}  // namespace recsift
