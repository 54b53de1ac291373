// The id step of Recsift.SQ_LS: for each id of the record log, its first
// record and its latest one.  It touches no large table at random: the
// records' hashes are scattered into partitions by their top bits, in file
// order, and each partition is sifted in a table small enough to stay in the
// cache; the ids of records whose hashes agree are compared afterwards, their
// records requested from memory ahead of the comparison.  The winners come
// out in the order of their first records.
#pragma once

#include "frame/ops.h"
#include "pellar/recsift_log.h"
#include "pellar/recsift_pages.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace recsift {

namespace detail {

// An entry of a partition: the low 32 bits of the record's hash as the log
// keeps it (bit 0: kept), and its number.  The partition is the hash's top
// bits, so all 31 bits are left to tell ids apart, less those of the slot.
struct Entry {
    uint32_t tag, index;
};

}  // namespace detail

// For each record that is the first of its id, the latest record of that id:
// at[first] = latest + 1, with bit 31 set when the latest record's
// sequence is kept; for any other record, kLater | its id's first record.
// `kept` counts the set bits 31.
struct Winners {
    Pages<uint64_t> at;  // the hashes' array, which the id step takes over
    size_t kept = 0;
    Pages<detail::Entry> spare;  // the id step's entries, done with
    // The bytes at the start of `spare` done with: all of it, unless records
    // were gathered there for the result pass (recsift_gather.h).
    size_t spare_done = ~size_t(0);

    static constexpr uint64_t kKept = uint64_t(1) << 31;
    static constexpr uint64_t kLater = uint64_t(1) << 63;
    static size_t latest(uint64_t w) { return (size_t)(w & ~kKept) - 1; }
    // at[i] of a record that is the first of its id.
    static bool is_first(uint64_t w) { return !(w & kLater); }
};

namespace detail {

// Sifts one partition's entries, in file order, with `slots` as its table;
// each record starts as the winner of its own id (at[i] = i + 1, and kept when
// its sequence is).  Only a later record of an id writes to `at`, at its
// first record and its own: the other records leave the large array alone.
// With `exact`, ids whose tags agree are compared at once; otherwise they are
// taken as equal, to be compared later (compare_later_records).
inline void sift_partition(const RecordLog& log, const Entry* e, size_t m, std::vector<uint64_t>& slots,
                           Winners& w, bool exact) {
    size_t count = 16;
    while (count < 2 * m) count *= 2;
    slots.assign(count, 0);
    const size_t mask = count - 1;
    // A slot: whether the id's latest record so far is kept << 63 | the id's
    // tag << 32 | the number + 1 of its first record.
    constexpr uint64_t kLatestKept = uint64_t(1) << 63;
    for (size_t j = 0; j < m; ++j) {
        const uint32_t tag = e[j].tag >> 1;
        const bool kept = e[j].tag & 1;
        const uint32_t index = e[j].index;
        for (size_t s = tag & mask;; s = (s + 1) & mask) {
            uint64_t& slot = slots[s];
            if (slot == 0) {
                // The first of its id: its winner is itself already.
                slot = (kept ? kLatestKept : 0) | (uint64_t)tag << 32 | (index + 1);
                break;
            }
            if ((uint32_t)(slot >> 32 & 0x7FFFFFFF) != tag) continue;
            const uint32_t first = (uint32_t)slot - 1;
            if (exact && !log[index].same_id(log[first])) continue;
            // A later record of the id: the winner of its first, and no
            // longer one of its own (stores only: nothing waits for them).
            w.kept -= (slot & kLatestKept) ? 1 : 0;
            slot = (slot & ~kLatestKept) | (kept ? kLatestKept : 0);
            w.at[first] = (uint64_t)(index + 1) | (kept ? Winners::kKept : 0);
            w.at[index] = Winners::kLater | first;
            break;
        }
    }
}

// Each later record's id compared with its first record's, in file order:
// the later records are read from start to end, their first records at
// random, requested from memory some records ahead.  `differ(i)` is called
// for each record i whose id differs.
template <typename Differ>
void compare_later_records(const RecordLog& log, const Winners& w, Differ differ, frame::Loc loc) {
    // Later records found, by count: the first's place is requested as one
    // is found, its record kAhead later, and the ids compared kAhead later again.
    constexpr size_t kAhead = 8, kRing = 4 * kAhead;
    uint32_t ring[kRing];
    size_t found = 0;
    auto first_of = [&](size_t i) { return (size_t)(uint32_t)w.at[i]; };
    auto compare = [&](size_t k) {
        const size_t i = ring[k % kRing];
        if (!log[i].same_id(log[first_of(i)])) differ(i);
    };
    frame::SignalCheck signals(1 << 16);
    for (size_t i = 0; i < w.at.size(); ++i) {
        if (Winners::is_first(w.at[i])) continue;
        signals(loc);
        ring[found % kRing] = (uint32_t)i;
        log.prefetch_place(first_of(i));
        if (found >= kAhead) __builtin_prefetch(log.address(first_of(ring[(found - kAhead) % kRing])));
        if (found >= 2 * kAhead) compare(found - 2 * kAhead);
        ++found;
    }
    for (size_t k = found > 2 * kAhead ? found - 2 * kAhead : 0; k < found; ++k) compare(k);
}

}  // namespace detail

// The id step over the whole log.  The hashes' array is taken from the log
// (no more records go in) to hold the winners.
inline Winners find_winners(RecordLog& log, frame::Loc loc = frame::Loc::current()) {
    using detail::Entry;
    const size_t n = log.size();
    Winners w;
    if (n == 0) return w;
    // About a thousand records a partition, in at most 4096 partitions: more
    // would scatter the entries over more places at once than the cache
    // holds, and a partition of the largest logs still has its table there.
    unsigned bits = 0;
    while ((n >> bits) > 1024 && bits < 12) ++bits;
    const size_t parts = size_t(1) << bits;
    const Pages<uint64_t>& hashes = log.hashes();
    auto part = [&](uint64_t h) { return bits ? (size_t)(h >> (64 - bits)) : 0; };

    // The entries of each partition, in file order.
    std::vector<uint32_t> start(parts + 1, 0);
    for (size_t i = 0; i < n; ++i) ++start[part(hashes[i]) + 1];
    for (size_t p = 0; p < parts; ++p) start[p + 1] += start[p];
    Pages<Entry> entries;
    entries.assign_zero(n);
    // The hashes, once scattered, make way for the winners, in the same pass.
    w.at = log.take_hashes();
    {
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t h = w.at[i], kept = h & 1;
            entries[fill[part(h)]++] = Entry{(uint32_t)h, (uint32_t)i};
            w.at[i] = (uint64_t)(i + 1) | (kept ? Winners::kKept : 0);
            w.kept += kept;
        }
    }

    frame::SignalCheck signals(64);
    std::vector<uint64_t> slots;
    for (size_t p = 0; p < parts; ++p) {
        signals(loc);
        detail::sift_partition(log, entries.data() + start[p], start[p + 1] - start[p], slots, w, false);
    }

    // The ids taken as equal, compared.
    std::vector<bool> redo(parts, false);
    detail::compare_later_records(log, w, [&](size_t i) {
        const Record r = log[i];
        redo[part(id_hash(r.id_bytes(), r.id_nbytes()))] = true;
    }, loc);
    // A partition where two different ids agreed in their tags is sifted
    // again, comparing the ids as it goes.
    for (size_t p = 0; p < parts; ++p) {
        if (!redo[p]) continue;
        const Entry* e = entries.data() + start[p];
        const size_t m = start[p + 1] - start[p];
        for (size_t j = 0; j < m; ++j) {
            uint64_t& win = w.at[e[j].index];
            const uint64_t kept = e[j].tag & 1;
            w.kept -= (win & Winners::kKept) ? 1 : 0;
            win = (uint64_t)(e[j].index + 1) | (kept ? Winners::kKept : 0);
            w.kept += kept;
        }
        detail::sift_partition(log, e, m, slots, w, true);
    }
    w.spare = std::move(entries);
    return w;
}

}  // namespace recsift
