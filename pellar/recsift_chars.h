// The characters of Recsift.SQ_LS's lines: the separators and the "A" of a
// record line found in one pass, and a record's sequence written out ("|"
// made "-", backwards when its length is even) at the width its str needs.
#pragma once

#include "frame/ops.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(PELLAR_PORTABLE)
#define RECSIFT_SSE2 1
#include <emmintrin.h>
#endif

namespace recsift {

// The functions marked [[gnu::always_inline]] run once a line or once a
// record, in the loops that read the file and make the result: GCC inlines
// them there by itself; clang (the release build's compiler) leaves them out
// of line, which cost SQ_LS some 8% more instructions.

template <typename C>
Py_ssize_t find(const C* d, Py_ssize_t from, Py_ssize_t to, C ch) {
    if constexpr (sizeof(C) == 1) {
        const void* p = std::memchr(d + from, ch, (size_t)(to - from));
        return p ? static_cast<const C*>(p) - d : -1;
    } else {
        for (Py_ssize_t i = from; i < to; ++i)
            if (d[i] == ch) return i;
        return -1;
    }
}

template <typename C>
Py_UCS4 max_char(const C* d, Py_ssize_t from, Py_ssize_t to) {
    Py_UCS4 m = 0;
    for (Py_ssize_t i = from; i < to; ++i)
        if (d[i] > m) m = d[i];
    return m;
}

inline unsigned width_of(Py_UCS4 max) { return max < 256 ? 1 : max < 65536 ? 2 : 4; }

// The sequence of the fields in src[0..len): "|" becomes "-", and the whole is
// written backwards when `backwards`.
template <typename In, typename Out>
void put_sequence(const In* src, Py_ssize_t len, Out* out, bool backwards) {
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
        // Bytes: copied (backwards a whole word at a time), then every
        // separator put right in one pass the compiler makes wide.
        if (!backwards) {
            std::memcpy(out, src, (size_t)len);
        } else {
            Py_ssize_t i = 0;
            for (; i + 8 <= len; i += 8) {
                uint64_t w;
                std::memcpy(&w, src + i, 8);
                w = __builtin_bswap64(w);
                std::memcpy(out + len - i - 8, &w, 8);
            }
            for (; i < len; ++i) out[len - 1 - i] = (Out)src[i];
        }
        for (Py_ssize_t i = 0; i < len; ++i) out[i] = out[i] == Out('|') ? Out('-') : out[i];
        return;
    }
    if (backwards) {
        Out* p = out + len;
        for (Py_ssize_t i = 0; i < len; ++i) {
            const In c = src[i];
            *--p = c == In('|') ? Out('-') : Out(c);
        }
    } else {
        for (Py_ssize_t i = 0; i < len; ++i) {
            const In c = src[i];
            out[i] = c == In('|') ? Out('-') : Out(c);
        }
    }
}

// src[0..len) at the narrower width of Out.
template <typename In, typename Out>
void narrow(const In* src, Py_ssize_t len, Out* out) {
    for (Py_ssize_t i = 0; i < len; ++i) out[i] = (Out)src[i];
}

// What a record line's test needs: where the first "|" is (-1 if none), whether
// another follows it, and whether an "A" follows the first.
struct Fields {
    Py_ssize_t bar;
    bool second_bar, has_a;
};

template <typename C>
Fields fields(const C* d, Py_ssize_t from, Py_ssize_t to) {
    Fields f{-1, false, false};
    Py_ssize_t i = from;
#ifdef RECSIFT_SSE2
    if constexpr (sizeof(C) == 1) {
        // Sixteen characters at a time: one pass finds both separators and the "A".
        // The last sixteen overlap the ones before; their first `skip` are
        // already counted.
        const __m128i bar = _mm_set1_epi8('|'), a = _mm_set1_epi8('A');
        while (to - i >= 16 || (i < to && to - from >= 16)) {
            const Py_ssize_t at = to - i >= 16 ? i : to - 16;
            const unsigned fresh = 0xFFFFu << (i - at);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
            unsigned bars = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar)) & fresh;
            unsigned as = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, a)) & fresh;
            i = at + 16;
            if (f.bar < 0) {
                if (!bars) continue;
                const int first = __builtin_ctz(bars);
                f.bar = at + first;
                bars &= bars - 1;
                as &= ~0u << first;
            }
            f.second_bar = f.second_bar || bars != 0;
            f.has_a = f.has_a || as != 0;
            if (f.second_bar && f.has_a) return f;
        }
    }
#endif
    for (; i < to; ++i) {
        const C c = d[i];
        if (c == C('|')) {
            if (f.bar < 0) f.bar = i;
            else f.second_bar = true;
        } else if (c == C('A') && f.bar >= 0) {
            f.has_a = true;
        }
    }
    return f;
}

}  // namespace recsift
