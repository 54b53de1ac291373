// Where Recsift.SQ_LS's records go: a line of text taken apart where it lies,
// once -- the strip bounds, the "#" test and the separators found by walking
// its characters -- into the record log; once a line of another type is seen
// (or the log is full), the ids move into an ordinary dict.
#pragma once

#include "frame/bulkio.h"
#include "frame/ops.h"
#include "pellar/recsift_chars.h"
#include "pellar/recsift_gather.h"
#include "pellar/recsift_log.h"

#include <cstring>
#include <utility>
#include <vector>

namespace recsift {

// The log, or once a line of another type has been seen, an ordinary dict
// whose dropped sequences are None.
class Records {
public:
    // True when the records go into the dict; the switch to it happens when the
    // log could not take more records.
    bool in_dict(frame::Loc loc = frame::Loc::current()) {
        if (!dict_ && log_.full()) switch_to_dict(loc);
        return bool(dict_);
    }
    PyObject* dict() const { return dict_.get(); }
    RecordLog& log() { return log_; }

    // The record of the line d[start..end), its id ending at `bar`; `kept`:
    // its sequence passes the filter.
    template <typename C>
    [[gnu::always_inline]] void add(const C* d, Py_ssize_t start, Py_ssize_t bar, Py_ssize_t end, bool ascii, bool kept) {
        const Py_ssize_t id_len = bar - start, from = bar + 1;
        const Py_ssize_t seq_len = kept ? end - from : 0;
        unsigned code = 0;
        if (kept && !ascii) {
            const Py_UCS4 top = max_char(d, from, end);
            code = top < 128 ? 0 : top < 256 ? 1 : top < 65536 ? 2 : 3;
        }
        const unsigned seq_width = Record::width_of_code(code);
        char* p = log_.space(Record::size((size_t)id_len * sizeof(C), seq_len, seq_width));
        char* out = p + Record::kHeader;

        unsigned id_width = 1;
        if constexpr (sizeof(C) == 1) {
            // Id, "|" and sequence in one copy.
            std::memcpy(out, d + start, (size_t)(id_len + 1 + seq_len));
        } else {
            // The id narrowed to its own width where the line's is wider, the
            // sequence to its own.
            id_width = width_of(max_char(d, start, bar));
            if (id_width == 1) narrow(d + start, id_len, reinterpret_cast<Py_UCS1*>(out));
            else if (id_width == 2) narrow(d + start, id_len, reinterpret_cast<Py_UCS2*>(out));
            else std::memcpy(out, d + start, (size_t)id_len * 4);
            char* seq = p + Record::seq_offset((size_t)id_len * id_width, seq_width);
            if (seq_width == 1) narrow(d + from, seq_len, reinterpret_cast<Py_UCS1*>(seq));
            else if (seq_width == 2) narrow(d + from, seq_len, reinterpret_cast<Py_UCS2*>(seq));
            else std::memcpy(seq, d + from, (size_t)seq_len * 4);
        }
        const size_t id_nbytes = (size_t)id_len * id_width;
        const uint32_t words[2] = {Record::id_word(id_nbytes, id_width), Record::seq_word(seq_len, code, kept)};
        std::memcpy(p, words, sizeof words);
        // (Hashed from the line: a read of the bytes just copied would wait for the copy.)
        const uint64_t hash = sizeof(C) == 1 ? id_hash(reinterpret_cast<const char*>(d + start), id_nbytes) : id_hash(out, id_nbytes);
        log_.add(Record::size(id_nbytes, seq_len, seq_width), hash, kept);
    }

    // From here on the ids live in a dict, with the log's ids and sequences
    // in the order of their first records.
    void switch_to_dict(frame::Loc loc = frame::Loc::current()) {
        frame::Ref dict = frame::take(PyDict_New(), loc);
        const Winners w = find_winners(log_, false, loc);
        frame::SignalCheck signals;
        for (size_t first = 0; first < w.at.size(); ++first) {
            if (!Winners::is_first(w.at[first])) continue;
            signals(loc);
            const Record r = log_[Winners::latest(w.at[first])];
            frame::Ref key = frame::take(r.id_str(), loc);
            frame::Ref value = r.kept() ? frame::take(r.seq_str(), loc) : frame::none();
            frame::check(PyDict_SetItem(dict.get(), key.get(), value.get()), loc);
        }
        log_.clear();
        dict_ = std::move(dict);
    }

private:
    RecordLog log_;
    frame::Ref dict_;
};

// The finished sequence of d[from..to) as a new str, for the dict.
template <typename C>
frame::Ref make_sequence(const C* d, Py_ssize_t from, Py_ssize_t to, bool ascii, frame::Loc loc) {
    const Py_ssize_t len = to - from;
    const Py_UCS4 top = ascii ? 127 : max_char(d, from, to);
    frame::Ref seq = frame::take(PyUnicode_New(len, top), loc);
    const bool backwards = len % 2 == 0;
    void* out = PyUnicode_DATA(seq.get());
    switch (PyUnicode_KIND(seq.get())) {
        case PyUnicode_1BYTE_KIND:
            put_sequence(d + from, len, static_cast<Py_UCS1*>(out), backwards);
            break;
        case PyUnicode_2BYTE_KIND:
            if constexpr (sizeof(C) >= 2) put_sequence(d + from, len, static_cast<Py_UCS2*>(out), backwards);
            break;
        default:
            if constexpr (sizeof(C) == 4) put_sequence(d + from, len, static_cast<Py_UCS4*>(out), backwards);
            break;
    }
    return seq;
}

// The record of the stripped line d[start..end), its id ending at `bar`;
// `fits`: the line is known to fit a record and the log's room.
template <typename C>
[[gnu::always_inline]] inline void take_record(Records& r, const C* d, Py_ssize_t start, Py_ssize_t bar, Py_ssize_t end,
                                               bool ascii, bool kept, frame::Loc loc, bool fits = false) {
    const Py_ssize_t from = bar + 1;
    if (!r.dict()) {
        // Into the log; a line too long for a record's header, or for the
        // log's room, sends the ids to the dict.
        if (fits || ((bar - start) * 4 <= Record::kMaxIdBytes && end - from <= Record::kMaxSeq &&
                     !r.log().full(Record::kHeader + 8 + (size_t)(end - start) * sizeof(C)))) {
            r.add(d, start, bar, end, ascii, kept);
            return;
        }
        r.switch_to_dict(loc);
    }
    frame::Ref seq_id = frame::take(PyUnicode_FromKindAndData((int)sizeof(C), d + start, bar - start), loc);
    frame::Ref seq = kept ? make_sequence(d, from, end, ascii, loc) : frame::none();
    frame::check(PyDict_SetItem(r.dict(), seq_id.get(), seq.get()), loc);
}

// The record of one line of text, if the line is one; `stripped` when the
// text is already what the line's strip gave.
template <typename C>
void sift_chars(Records& r, const C* d, Py_ssize_t len, bool ascii, bool stripped, frame::Loc loc) {
    Py_ssize_t start = 0, end = len;
    // line.strip()
    if (!stripped) {
        while (start < end && Py_UNICODE_ISSPACE(d[start])) ++start;
        while (end > start && Py_UNICODE_ISSPACE(d[end - 1])) --end;
    }
    // Empty lines and comment lines.
    if (start == end || d[start] == C('#')) return;
    // Three or more fields: at least two separators.  The sequence is kept
    // when it contains "A" or is longer than 10 characters.
    const Fields f = fields(d, start, end);
    if (f.bar < 0 || !f.second_bar) return;
    take_record(r, d, start, f.bar, end, ascii, f.has_a || end - (f.bar + 1) > 10, loc);
}

// Py_UNICODE_ISSPACE of each 1-byte character.
inline const bool* space_table() {
    static const struct Table {
        bool space[256];
        Table() {
            for (int c = 0; c < 256; ++c) space[c] = Py_UNICODE_ISSPACE((Py_UCS4)c);
        }
    } table;
    return table.space;
}

// The records of a run of whole 1-byte lines, each ended by "\n", taken apart
// as sift_chars takes one: the line ends, the separators and the "A"s found
// for the whole run in one pass, each line's then read from their bits.
// `marks` is room the caller keeps from run to run.  Gives the number of lines.
inline size_t sift_run(Records& r, const frame::TextView& run, std::vector<uint64_t>& marks, frame::Loc loc) {
    const unsigned char* d = static_cast<const unsigned char*>(run.data);
    const size_t len = (size_t)run.len, words = (len + 63) / 64;
    if (marks.size() < 3 * words) marks.resize(3 * words);
    uint64_t *nl = marks.data(), *bar = nl + words, *a = bar + words;
    find_marks(d, len, nl, bar, a);
    const bool* space = space_table();
    // A run no longer than an id a header describes, with room in the log for
    // a record of each of its lines (at most len lines, each record at most
    // kHeader + 8 bytes more than its line), needs no check line by line.
    const bool fits = !r.dict() && len <= (size_t)Record::kMaxIdBytes / 4 &&
                      r.log().room_for(len, (Record::kHeader + 9) * len);
    size_t line = 0, lines = 0;
    for (size_t w = 0; w < words; ++w) {
        for (uint64_t m = nl[w]; m; m &= m - 1) {
            // The line d[line..at], its "\n" at `at`, stripped.
            const size_t at = (w << 6) + (size_t)__builtin_ctzll(m);
            size_t start = line, end = at;
            line = at + 1;
            ++lines;
            while (start < end && space[d[start]]) ++start;
            while (end > start && space[d[end - 1]]) --end;
            if (start == end || d[start] == '#') continue;
            const size_t first = next_mark(bar, start, end);
            if (first == end || next_mark(bar, first + 1, end) == end) continue;
            // (The length first: most sequences are long, and their "A"s need no search.)
            const bool kept = end - (first + 1) > 10 || next_mark(a, first + 1, end) < end;
            take_record(r, d, (Py_ssize_t)start, (Py_ssize_t)first, (Py_ssize_t)end, run.ascii, kept, loc, fits);
        }
    }
    return lines;
}

// Failures report `loc`, the statement of the method that handed the line on.
inline void sift_view(Records& r, const frame::TextView& v, bool stripped, frame::Loc loc = frame::Loc::current()) {
    switch (v.kind) {
        case PyUnicode_1BYTE_KIND: sift_chars(r, static_cast<const Py_UCS1*>(v.data), v.len, v.ascii, stripped, loc); break;
        case PyUnicode_2BYTE_KIND: sift_chars(r, static_cast<const Py_UCS2*>(v.data), v.len, v.ascii, stripped, loc); break;
        default: sift_chars(r, static_cast<const Py_UCS4*>(v.data), v.len, v.ascii, stripped, loc); break;
    }
}

}  // namespace recsift
