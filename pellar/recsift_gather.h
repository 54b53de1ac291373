// The end of Recsift.SQ_LS's id step: the ids the sifting took as equal are
// compared, and the records the result pass would read out of file order --
// an id's latest record, where that is not the id's first -- are copied into
// the id step's spare memory, in the order the pass reads them.  Each latest
// record is read once, for both.  The pass then reads the log and the copies
// each from start to end; only these loops read the log at random, asking
// for their records well ahead, with nothing else between the reads.
#pragma once

#include "frame/ops.h"
#include "pellar/recsift_ids.h"
#include "pellar/recsift_log.h"

#include <algorithm>
#include <cstdint>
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

namespace detail {

// each(k) for k from count - 1 down to 0, records a(k) and b(k) having been
// requested from memory some steps ahead (their places twice as far: a
// record's address waits for its place).
template <typename A, typename B, typename Each>
void read_pairs_backwards(const RecordLog& log, size_t count, A a, B b, Each each, frame::Loc loc) {
    constexpr size_t kAhead = 8;
    auto ask = [&](size_t i) {
        const char* p = log.address(i);
        __builtin_prefetch(p);
        __builtin_prefetch(p + 63);
    };
    frame::SignalCheck signals;
    for (size_t k = count; k-- > 0;) {
        signals(loc);
        if (k >= 2 * kAhead) {
            log.prefetch_place(a(k - 2 * kAhead));
            log.prefetch_place(b(k - 2 * kAhead));
        }
        if (k >= kAhead) {
            ask(a(k - kAhead));
            ask(b(k - kAhead));
        }
        each(k);
    }
}

}  // namespace detail

// Compares each record the sifting took as a later record of an id with
// that id's first record, and, with `gather`, copies the kept latest records
// that are not their ids' first into w.spare while there is room (the latest
// ones first; the rest stay where they are).  Where different ids were taken
// as one, their records are sorted out.
inline void check_and_gather(const RecordLog& log, Winners& w, bool gather,
                             frame::Loc loc = frame::Loc::current()) {
    std::vector<uint32_t> moved, middles;  // in order
    w.repeated.each([&](size_t i) { moved.push_back((uint32_t)i); });
    w.middles.each([&](size_t i) { middles.push_back((uint32_t)i); });
    std::vector<uint32_t> differ;  // first records of groups whose ids differ

    detail::read_pairs_backwards(
        log, middles.size(), [&](size_t k) { return (size_t)middles[k]; },
        [&](size_t k) { return Winners::first_of(w.at[middles[k]]); },
        [&](size_t k) {
            const size_t first = Winners::first_of(w.at[middles[k]]);
            if (!log[middles[k]].same_id(log[first])) differ.push_back((uint32_t)first);
        },
        loc);

    // The copies go from the end of the spare memory down, the last one
    // first: they lie in the pass's order, and the memory before them is free
    // for the pass's strs from its start.
    char* to = reinterpret_cast<char*>(w.spare.data());
    size_t top = gather ? std::min(w.spare.size() * sizeof(uint64_t), (size_t)Gathered::kMaxWords * 4) : 0;
    bool copying = gather;
    detail::read_pairs_backwards(
        log, moved.size(), [&](size_t k) { return Winners::latest(w.at[moved[k]]); },
        [&](size_t k) { return (size_t)moved[k]; },
        [&](size_t k) {
            const uint64_t v = w.at[moved[k]];
            const Record r = log[Winners::latest(v)];
            if (!r.same_id(log[moved[k]])) {
                differ.push_back(moved[k]);
                return;
            }
            if (!copying || !r.kept()) return;
            const size_t size = r.nbytes();
            if (size > top) {
                copying = false;
                return;
            }
            top -= size;
            std::memcpy(to + top, r.bytes(), size);
            w.at[moved[k]] = Gathered::at(top);
        },
        loc);
    // The copies go to a new owner only once the pass has read them.
    if (gather) w.spare_done = top;
    if (!differ.empty()) sort_out(log, w, std::move(differ), loc);
}

// For each id of the log, its first record and its latest one (recsift_ids.h);
// with `gather`, the latest records copied for the result pass.
inline Winners find_winners(RecordLog& log, bool gather, frame::Loc loc = frame::Loc::current()) {
    Winners w = sift_ids(log, loc);
    check_and_gather(log, w, gather, loc);
    return w;
}

}  // namespace recsift
