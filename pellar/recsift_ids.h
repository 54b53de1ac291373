// The id step of Recsift.SQ_LS: for each id of the record log, its first
// record and its latest one.  It touches no large table at random: the
// records' hashes are scattered into partitions by their top bits, in file
// order, and each partition is sifted in a table small enough to stay in the
// cache; the ids of records whose hashes agree are compared afterwards
// (recsift_gather.h).  The winners come out in the order of their first
// records.
#pragma once

#include "frame/ops.h"
#include "pellar/recsift_chars.h"
#include "pellar/recsift_log.h"
#include "pellar/recsift_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace recsift {

// A set of record numbers, a bit each.
class RecordSet {
public:
    void resize(size_t n) { words_.assign((n + 63) / 64, 0); }
    void add(size_t i) { words_[i >> 6] |= uint64_t(1) << (i & 63); }
    // Calls f(i) for each number in the set, in ascending order.
    template <typename F>
    void each(F f) const {
        for (size_t k = 0; k < words_.size(); ++k)
            for (uint64_t m = words_[k]; m; m &= m - 1) f((k << 6) + (size_t)__builtin_ctzll(m));
    }

private:
    std::vector<uint64_t> words_;
};

// For each record that is the first of its id, the latest record of that id:
// at[first] = latest + 1, with bit 31 set when the latest record's
// sequence is kept; for any other record, kLater | its id's first record.
// `kept` counts the set bits 31.
struct Winners {
    Pages<uint64_t> at;  // the hashes' array, which the id step takes over
    size_t kept = 0;
    Pages<uint64_t> spare;  // the id step's entries, done with
    // The bytes at the start of `spare` done with: all of it, unless records
    // were gathered there for the result pass (recsift_gather.h).
    size_t spare_done = ~size_t(0);
    // As the sifting took them: the first records of ids that have later
    // ones, and the later records that another of their id follows.
    RecordSet repeated, middles;

    static constexpr uint64_t kKept = uint64_t(1) << 31;
    static constexpr uint64_t kLater = uint64_t(1) << 63;
    static size_t latest(uint64_t w) { return (size_t)(w & ~kKept) - 1; }
    static size_t first_of(uint64_t w) { return (size_t)(uint32_t)w; }
    // at[i] of a record that is the first of its id.
    static bool is_first(uint64_t w) { return !(w & kLater); }
};

namespace detail {

// An entry of a partition, one word: the record's hash less the partition's
// bits, over its kept bit and its number + 1 -- as many bits of the hash as
// the numbers leave, so that different ids seldom agree in all of them.
//   hash bits << (ibits + 1) | kept << ibits | number + 1
struct Entries {
    unsigned bits, ibits;  // partition bits; bits of a number + 1

    Entries(size_t n, unsigned bits_) : bits(bits_), ibits(64 - (unsigned)__builtin_clzll((uint64_t)n | 1)) {}
    uint64_t tags() const { return ~((uint64_t(2) << ibits) - 1); }
    uint64_t kept_bit() const { return uint64_t(1) << ibits; }
    uint64_t numbers() const { return kept_bit() - 1; }
    // `hash` as the log keeps it (bit 0: kept), of record i.
    uint64_t make(uint64_t hash, size_t i) const {
        return ((hash << bits) & tags()) | ((hash & 1) << ibits) | (uint64_t)(i + 1);
    }
    size_t index(uint64_t e) const { return (size_t)(e & numbers()) - 1; }
};

// Eight entries, a cache line's worth, as they lie in a line of the entries.
struct alignas(64) Line {
    uint64_t e[8];
};

// A whole line of entries written at `to` (aligned to 64 bytes), past the
// cache where the machine can.
inline void stream_line(uint64_t* to, const Line& l) {
#ifdef RECSIFT_SSE2
    const __m128i* from = reinterpret_cast<const __m128i*>(l.e);
    __m128i* out = reinterpret_cast<__m128i*>(to);
    for (int k = 0; k < 4; ++k) _mm_stream_si128(out + k, _mm_load_si128(from + k));
#else
    std::memcpy(to, l.e, sizeof l.e);
#endif
}
// The lines written past the cache are in memory before what follows.
inline void stream_done() {
#ifdef RECSIFT_SSE2
    _mm_sfence();
#endif
}
// The entries of line `l` from `from` up to `to` (the line's end, or where its
// entries end), with no entry before `from`: the line is shared with
// another partition's.
inline void put_part(uint64_t* entries, size_t from, size_t to, const Line& l) {
    for (size_t k = std::max(from, (to - 1) & ~size_t(7)); k < to; ++k) entries[k] = l.e[k & 7];
}

// Sifts one partition's entries, in file order, with `slots` as its table;
// each record starts as the winner of its own id (at[i] = i + 1, and kept when
// its sequence is).  Only a later record of an id writes to `at`, at its
// first record and its own: the other records leave the large array alone.
// Ids whose tags agree are taken as equal, to be compared later
// (recsift_gather.h), and noted in w.repeated and w.middles.
inline void sift_partition(const Entries& en, const uint64_t* e, size_t m, std::vector<uint64_t>& slots,
                           std::vector<uint32_t>& last, Winners& w) {
    // At most a quarter full: most records are the first of their ids, and
    // their first slot is then mostly empty, as the loop's branch guesses.
    size_t count = 16;
    while (count < 4 * m) count *= 2;
    slots.assign(count, 0);
    if (last.size() < count) last.resize(count);
    const size_t mask = count - 1;
    const uint64_t tags = en.tags(), kept_bit = en.kept_bit();
    const unsigned shift = en.ibits + 1;
    // A slot: the id's tag | whether its latest record so far is kept | the
    // number + 1 of its first record; beside it, in `last`, that latest record.
    for (size_t j = 0; j < m; ++j) {
        const uint64_t entry = e[j];
        const size_t index = en.index(entry);
        const bool kept = entry & kept_bit;
        for (size_t s = (size_t)(entry >> shift) & mask;; s = (s + 1) & mask) {
            uint64_t& slot = slots[s];
            if (slot == 0) {
                // The first of its id: its winner is itself already.
                slot = entry;
                last[s] = (uint32_t)index;
                break;
            }
            if ((slot ^ entry) & tags) continue;
            const size_t first = en.index(slot);
            // A later record of the id: the winner of its first, and no
            // longer one of its own (stores only: nothing waits for them).
            w.kept -= (slot & kept_bit) ? 1 : 0;
            slot = (slot & ~kept_bit) | (kept ? kept_bit : 0);
            w.at[first] = (uint64_t)(index + 1) | (kept ? Winners::kKept : 0);
            w.at[index] = Winners::kLater | first;
            w.repeated.add(first);
            if (last[s] != first) w.middles.add(last[s]);
            last[s] = (uint32_t)index;
            break;
        }
    }
}

}  // namespace detail

// The id step's sifting over the whole log: records whose hashes agree are
// taken as the same id, to be compared afterwards.  The hashes' array is
// taken from the log (no more records go in) to hold the winners.
inline Winners sift_ids(RecordLog& log, frame::Loc loc = frame::Loc::current()) {
    const size_t n = log.size();
    Winners w;
    if (n == 0) return w;
    // About a thousand records a partition, in at most 4096 partitions: more
    // would scatter the entries over more places at once than the cache
    // holds, and a partition of the largest logs still has its table there.
    unsigned bits = 0;  // the partitions are the hashes' top `bits` bits
    while ((n >> bits) > 1024 && bits < RecordLog::kCountBits) ++bits;
    const size_t parts = size_t(1) << bits;
    const detail::Entries en(n, bits);

    // The entries of each partition, in file order.
    // (The log counted them by the top bits of their hashes.)
    std::vector<uint32_t> start(parts + 1, 0);
    const size_t group = size_t(1) << (RecordLog::kCountBits - bits);
    for (size_t p = 0; p < parts; ++p) {
        start[p + 1] = start[p];
        for (size_t k = 0; k < group; ++k) start[p + 1] += log.counts()[p * group + k];
    }
    Pages<uint64_t> entries;
    entries.assign_zero(n);
    // The hashes, once scattered, make way for the winners, in the same pass.
    w.at = log.take_hashes();
    {
        // Each partition's entries gather in a line of its own here, and go
        // to `entries` a whole line at a time, past the cache: the entries
        // are not read back before the scattering ends.
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        std::vector<detail::Line> lines(parts);
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t h = w.at[i];
            const size_t p = bits ? (size_t)(h >> (64 - bits)) : 0;
            const uint32_t at = fill[p]++;
            lines[p].e[at & 7] = en.make(h, i);
            if ((at & 7) == 7) {
                if (at >= start[p] + 7) detail::stream_line(&entries[at - 7], lines[p]);
                else detail::put_part(entries.data(), start[p], at + 1, lines[p]);
            }
            w.at[i] = (uint64_t)(i + 1) | ((h & 1) ? Winners::kKept : 0);
            kept += h & 1;
        }
        // The lines not filled.
        for (size_t p = 0; p < parts; ++p)
            if (fill[p] & 7) detail::put_part(entries.data(), start[p], fill[p], lines[p]);
        detail::stream_done();
        w.kept = kept;
    }

    frame::SignalCheck signals(64);
    w.repeated.resize(n);
    w.middles.resize(n);
    std::vector<uint64_t> slots;
    std::vector<uint32_t> last;
    for (size_t p = 0; p < parts; ++p) {
        signals(loc);
        detail::sift_partition(en, entries.data() + start[p], start[p + 1] - start[p], slots, last, w);
    }
    w.spare = std::move(entries);
    return w;
}

// The records the sifting took for one id where the ids differ, sorted
// out: `firsts` holds the first record of each such group (a group's
// records all agree in their hash bits, so no other record is in it).  A
// group's later records are found in the winners, its ids compared record by
// record.  This is rare: two different ids agree in all their hash bits.
inline void sort_out(const RecordLog& log, Winners& w, std::vector<uint32_t> firsts,
                     frame::Loc loc = frame::Loc::current()) {
    std::sort(firsts.begin(), firsts.end());
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    // Each group's records, in file order: its first, then its later ones.
    std::vector<std::pair<uint32_t, uint32_t>> members;  // the group's first, a record
    for (const uint32_t f : firsts) members.emplace_back(f, f);
    frame::SignalCheck signals(1 << 16);
    for (size_t i = 0; i < w.at.size(); ++i) {
        signals(loc);
        const uint64_t v = w.at[i];
        if (!Winners::is_first(v) && std::binary_search(firsts.begin(), firsts.end(), (uint32_t)Winners::first_of(v)))
            members.emplace_back((uint32_t)Winners::first_of(v), (uint32_t)i);
    }
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> ids;  // the first record of each id of a group
    for (size_t k = 0; k < members.size();) {
        const uint32_t group = members[k].first;
        w.kept -= (w.at[group] & Winners::kKept) ? 1 : 0;
        ids.clear();
        for (; k < members.size() && members[k].first == group; ++k) {
            signals(loc);
            const size_t i = members[k].second;
            const Record r = log[i];
            const uint64_t won = (uint64_t)(i + 1) | (r.kept() ? Winners::kKept : 0);
            size_t j = 0;
            while (j < ids.size() && !r.same_id(log[ids[j]])) ++j;
            if (j == ids.size()) {
                ids.push_back((uint32_t)i);
                w.at[i] = won;
            } else {
                w.at[ids[j]] = won;
                w.at[i] = Winners::kLater | ids[j];
            }
        }
        for (const uint32_t f : ids) w.kept += (w.at[f] & Winners::kKept) ? 1 : 0;
    }
}

}  // namespace recsift
