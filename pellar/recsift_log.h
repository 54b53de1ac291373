// The record log of Recsift.SQ_LS: what a record line leaves, written to the
// end of a log in native memory, in file order -- the id's characters at
// their own width and, when the sequence passes the filter, its fields as
// they lie, at the width of the str the join would make (a line of 1-byte
// text goes in with one copy).  A record's parts never exist as strings or as
// a list, and no str is made while the file is read.  Since the join, the
// reversal and the filter depend only on the latest record of an id, a record
// that fails the filter keeps only its id.
#pragma once

#include "frame/hash.h"
#include "frame/ops.h"
#include "pellar/recsift_chars.h"
#include "pellar/recsift_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace recsift {

// The hash of an id's bytes for the id step: a multiply-mix hash, keyed by the
// interpreter's own hash key, so that the partitions and the tables in them
// stay even whatever the ids.
[[gnu::always_inline]] inline uint64_t id_hash(const char* p, size_t n) {
    static const uint64_t key = frame::hash_bytes("recsift ids", 11) | 1;
    auto mix = [](uint64_t a, uint64_t b) {
        const __uint128_t r = (__uint128_t)a * b;
        return (uint64_t)r ^ (uint64_t)(r >> 64);
    };
    auto word = [](const char* q) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        return w;
    };
    auto half = [](const char* q) {
        uint32_t w;
        std::memcpy(&w, q, 4);
        return (uint64_t)w;
    };
    constexpr uint64_t k1 = 0xa0761d6478bd642full, k2 = 0xe7037ed1a0b428dbull;
    uint64_t h = key ^ (n * k1), last;
    // Whole words, then the last eight bytes (overlapping the words before),
    // read as loads: no byte-wise copy for the next load to wait for.
    if (n > 16) {
        size_t i = 0;
        for (; i + 8 < n; i += 8) h = mix(word(p + i) ^ k2, h ^ k1);
        last = word(p + n - 8);
    } else if (n > 8) {
        // (The loop above, which runs once for these, written out.)
        h = mix(word(p) ^ k2, h ^ k1);
        last = word(p + n - 8);
    } else if (n >= 4) {
        last = half(p) << 32 | half(p + n - 4);
    } else if (n > 0) {
        last = (uint64_t)(unsigned char)p[0] << 16 | (uint64_t)(unsigned char)p[n / 2] << 8 | (unsigned char)p[n - 1];
    } else {
        last = 0;
    }
    return mix(mix(last ^ k2, h ^ key), k1 ^ n);
}

// A record, at an address that is a multiple of 4: a header of two words, the
// id's characters at their own width, one spare byte, then the record's
// sequence (its fields with their "|" between them, as in the line) at the
// width of its largest character, from the next multiple of that width.
//   id word:       the id's byte count << 2 | its width code (0: 1 byte, 1: 2, 2: 4)
//   sequence word: the sequence's length << 3 | its kind code << 1 | kept
// kind code: 0 ASCII, 1 other 1-byte text, 2 two bytes, 3 four bytes.  A
// sequence that does not pass the filter is not kept and has no characters.
// A line of 1-byte text goes in with one copy: id, "|" and sequence as they lie.
class Record {
public:
    static constexpr size_t kHeader = 8;
    // Longest id (bytes) and sequence (characters) a header can describe.
    static constexpr Py_ssize_t kMaxIdBytes = (Py_ssize_t(1) << 30) - 1;
    static constexpr Py_ssize_t kMaxSeq = (Py_ssize_t(1) << 29) - 1;

    explicit Record(const char* p) : p_(p) {
        std::memcpy(&id_, p, 4);
        std::memcpy(&seq_, p + 4, 4);
    }
    // The record's own bytes, header included, and their count.
    const char* bytes() const { return p_; }
    size_t nbytes() const { return size(id_nbytes(), seq_len(), seq_width()); }
    const char* id_bytes() const { return p_ + kHeader; }
    size_t id_nbytes() const { return id_ >> 2; }
    unsigned id_width() const { return 1u << (id_ & 3); }
    bool kept() const { return seq_ & 1; }
    Py_ssize_t seq_len() const { return seq_ >> 3; }
    unsigned seq_width() const { return width_of_code((seq_ >> 1) & 3); }
    const char* seq_bytes() const { return p_ + seq_offset(id_nbytes(), seq_width()); }

    // Equal ids: the same width and the same bytes.
    bool same_id(const Record& o) const {
        return id_ == o.id_ && std::memcmp(id_bytes(), o.id_bytes(), id_nbytes()) == 0;
    }

    // The id as a new str.
    PyObject* id_str() const {
        const unsigned w = id_width();
        const int kind = w == 1 ? PyUnicode_1BYTE_KIND : w == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
        return PyUnicode_FromKindAndData(kind, id_bytes(), (Py_ssize_t)(id_nbytes() / w));
    }
    // The finished sequence of a kept record as a new str: "|" made "-", and
    // reversed when its length is even, as the characters are copied in.
    [[gnu::always_inline]] PyObject* seq_str() const {
        static constexpr Py_UCS4 tops[4] = {127, 255, 65535, 0x10FFFF};
        const Py_ssize_t len = seq_len();
        PyObject* s = PyUnicode_New(len, tops[(seq_ >> 1) & 3]);
        if (!s) return nullptr;
        const bool backwards = len % 2 == 0;
        void* out = PyUnicode_DATA(s);
        switch (seq_width()) {
            case 1: put_sequence(reinterpret_cast<const Py_UCS1*>(seq_bytes()), len, static_cast<Py_UCS1*>(out), backwards); break;
            case 2: put_sequence(reinterpret_cast<const Py_UCS2*>(seq_bytes()), len, static_cast<Py_UCS2*>(out), backwards); break;
            default: put_sequence(reinterpret_cast<const Py_UCS4*>(seq_bytes()), len, static_cast<Py_UCS4*>(out), backwards); break;
        }
        return s;
    }

    static unsigned width_of_code(unsigned code) { return code < 2 ? 1 : code == 2 ? 2 : 4; }
    static size_t seq_offset(size_t id_nbytes, unsigned seq_width) {
        return (kHeader + id_nbytes + 1 + seq_width - 1) & ~size_t(seq_width - 1);
    }
    // The whole record's size, to the next multiple of 4.
    static size_t size(size_t id_nbytes, Py_ssize_t seq_len, unsigned seq_width) {
        return (seq_offset(id_nbytes, seq_width) + (size_t)seq_len * seq_width + 3) & ~size_t(3);
    }
    static uint32_t id_word(size_t nbytes, unsigned width) {
        return (uint32_t)(nbytes << 2 | (width == 1 ? 0u : width == 2 ? 1u : 2u));
    }
    static uint32_t seq_word(Py_ssize_t len, unsigned kind_code, bool kept) {
        return (uint32_t)((size_t)len << 3 | kind_code << 1 | (kept ? 1u : 0u));
    }

private:
    const char* p_;
    uint32_t id_, seq_;
};

// The records in file order, written one after the other, with each record's
// place and the hash of its id.
class RecordLog {
public:
    size_t size() const { return at_.size(); }
    // No room for another record in the id step's numbering, or in the
    // places' (a record of `bytes` bytes).
    bool full(size_t bytes = 0) const {
        return at_.size() >= kMaxRecords || (bytes_.size() + bytes) / 4 >= kMaxPlace;
    }
    // Room for `records` more records of `bytes` bytes in all: full() stays
    // false for each of them.
    bool room_for(size_t records, size_t bytes) const {
        return at_.size() + records < kMaxRecords && (bytes_.size() + bytes) / 4 < kMaxPlace;
    }
    Record operator[](size_t i) const { return Record(address(i)); }
    const char* address(size_t i) const { return bytes_.data() + (size_t)at_[i] * 4; }
    // Asks for record i's place from memory.
    void prefetch_place(size_t i) const { __builtin_prefetch(&at_[i]); }
    // Asks for record i's first bytes from memory.
    void prefetch(size_t i) const {
        const char* p = address(i);
        __builtin_prefetch(p);
        __builtin_prefetch(p + 63);
        // and the places of the records further on
        if (i + 64 < at_.size()) __builtin_prefetch(&at_[i + 64]);
    }

    // Room for `records` more without growing the arrays of places and hashes.
    void reserve(size_t records) {
        at_.reserve(at_.size() + records);
        hashes_.reserve(hashes_.size() + records);
    }

    // Room for a record of at most `bytes` bytes (a multiple of 4) at the end
    // of the log; it is there once added.
    [[gnu::always_inline]] char* space(size_t bytes) { return bytes_.room(bytes); }
    // The record written at space() is `bytes` long; `hash` is its id's.
    [[gnu::always_inline]] void add(size_t bytes, uint64_t hash, bool kept) {
        at_.push_back((uint32_t)(bytes_.size() / 4));
        hashes_.push_back((hash & ~uint64_t(1)) | (kept ? 1 : 0));
        ++counts_[hash >> (64 - kCountBits)];
        bytes_.commit(bytes);
    }

    // Records before record i are no longer read.
    void retire(size_t i) {
        retired_ = (size_t)at_[i] * 4;
        retired_places_ = i;
    }
    // Memory of retired records, or of their places, `size` bytes, for a new
    // owner; null when there is not that much.
    void* recycle(size_t size) {
        if (void* p = bytes_.give_away(size, retired_)) return p;
        return at_.give_away(size, retired_places_ * sizeof(uint32_t));
    }

    // How many records' hashes have each value of their top kCountBits bits.
    static constexpr unsigned kCountBits = 12;
    const uint32_t* counts() const { return counts_.data(); }
    // Each record's id hash, its lowest bit replaced by its kept bit: the
    // array, taken out of the log (no more records go in).
    Pages<uint64_t> take_hashes() { return std::move(hashes_); }

    void clear() {
        hashes_.release();
        at_.release();
        bytes_.release();
        std::fill(counts_.begin(), counts_.end(), 0);
        retired_ = retired_places_ = 0;
    }

private:
    static constexpr size_t kMaxRecords = (size_t(1) << 31) - 2;
    static constexpr size_t kMaxPlace = (size_t(1) << 32) - 1;

    Pages<char> bytes_;
    Pages<uint32_t> at_;  // each record's place in bytes_, in 4-byte steps
    Pages<uint64_t> hashes_;
    std::vector<uint32_t> counts_ = std::vector<uint32_t>(size_t(1) << kCountBits);
    size_t retired_ = 0;         // bytes of records no longer read
    size_t retired_places_ = 0;  // records whose places are no longer read
};

}  // namespace recsift
