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
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(PELLAR_PORTABLE)
#define RECSIFT_NEON 1
#include <arm_neon.h>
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

// The bytes of a word equal to `c`: 0x80 in each such byte, exactly (no
// borrow runs from one byte into the next).
inline uint64_t bytes_equal(uint64_t x, unsigned char c) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t y = x ^ (0x0101010101010101ull * c);
    return ~(((y & low7) + low7) | y | low7);
}

#ifdef RECSIFT_SSE2
// The sixteen bytes of v in the opposite order (SSE2 has no byte shuffle):
// the four words turned around, then the halves of each, then their bytes.
inline __m128i reversed(__m128i v) {
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
#endif

#if defined(RECSIFT_SSE2) || defined(RECSIFT_NEON)
// Sixteen bytes from `src` to `out`, "|" made "-", in the opposite order when
// `backwards`.
[[gnu::always_inline]] inline void put_block(const void* src, void* out, bool backwards) {
#ifdef RECSIFT_SSE2
    const __m128i bar = _mm_set1_epi8('|'), flip = _mm_set1_epi8('|' ^ '-');
    __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(src));
    v = _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, bar), flip));
    _mm_storeu_si128(static_cast<__m128i*>(out), backwards ? reversed(v) : v);
#else
    // NEON turns the bytes around within each half, then the halves.
    const uint8x16_t bar = vdupq_n_u8('|'), flip = vdupq_n_u8('|' ^ '-');
    uint8x16_t v = vld1q_u8(static_cast<const uint8_t*>(src));
    v = veorq_u8(v, vandq_u8(vceqq_u8(v, bar), flip));
    if (backwards) {
        v = vrev64q_u8(v);
        v = vextq_u8(v, v, 8);
    }
    vst1q_u8(static_cast<uint8_t*>(out), v);
#endif
}
#endif

// The sequence of the fields in src[0..len): "|" becomes "-", and the whole is
// written backwards when `backwards`.
template <typename In, typename Out>
void put_sequence(const In* src, Py_ssize_t len, Out* out, bool backwards) {
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
#if defined(RECSIFT_SSE2) || defined(RECSIFT_NEON)
        if (len >= 16) {
            // Sixteen bytes at a time, as the words below; the last sixteen
            // overlap the ones before.
            auto block = [&](Py_ssize_t i) { put_block(src + i, backwards ? out + len - i - 16 : out + i, backwards); };
            for (Py_ssize_t i = 0; i + 16 < len; i += 16) block(i);
            block(len - 16);
            return;
        }
#endif
        // Bytes: a word at a time, its separators put right in the word
        // and the word turned around when backwards, then stored once (a
        // store read back at once would wait for it); the last word overlaps
        // the ones before.
        auto word = [&](Py_ssize_t i) {
            uint64_t w;
            std::memcpy(&w, src + i, 8);
            w ^= (bytes_equal(w, '|') >> 7) * ('|' ^ '-');
            if (backwards) {
                w = __builtin_bswap64(w);
                std::memcpy(out + len - i - 8, &w, 8);
            } else {
                std::memcpy(out + i, &w, 8);
            }
        };
        if (len >= 8) {
            for (Py_ssize_t i = 0; i + 8 < len; i += 8) word(i);
            word(len - 8);
        } else {
            for (Py_ssize_t i = 0; i < len; ++i) out[backwards ? len - 1 - i : i] = src[i] == In('|') ? Out('-') : Out(src[i]);
        }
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

// ---- a run of whole lines, 64 characters at a time ----------------------------------------

// Where the line ends, the separators and the "A"s of 1-byte text are: bit j
// of word w stands for character 64 w + j.
struct Marks {
    uint64_t nl, bar, a;
};

#if !defined(RECSIFT_SSE2) && !defined(RECSIFT_NEON)
// The top bits of each byte gathered into the low 8 bits, byte 0 in bit 0.
inline uint64_t gather(uint64_t t) { return ((t >> 7) * 0x0102040810204080ull) >> 56; }
#endif

// The marks of d[0..64).
inline Marks marks_of_block(const unsigned char* d) {
    Marks m{0, 0, 0};
#ifdef RECSIFT_SSE2
    const __m128i nl = _mm_set1_epi8('\n'), bar = _mm_set1_epi8('|'), a = _mm_set1_epi8('A');
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * k));
        m.nl |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)) << (16 * k);
        m.bar |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar)) << (16 * k);
        m.a |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, a)) << (16 * k);
    }
#elif defined(RECSIFT_NEON)
    // Each byte of a comparison keeps its own bit of eight, and pairwise
    // sums fold the 64 of them into one word, character j in bit j.
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t v[4] = {vld1q_u8(d), vld1q_u8(d + 16), vld1q_u8(d + 32), vld1q_u8(d + 48)};
    auto mask = [&](unsigned char c) {
        const uint8x16_t to = vdupq_n_u8(c);
        const uint8x16_t s = vpaddq_u8(vpaddq_u8(vandq_u8(vceqq_u8(v[0], to), bits), vandq_u8(vceqq_u8(v[1], to), bits)),
                                       vpaddq_u8(vandq_u8(vceqq_u8(v[2], to), bits), vandq_u8(vceqq_u8(v[3], to), bits)));
        return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
    };
    m.nl = mask('\n');
    m.bar = mask('|');
    m.a = mask('A');
#else
    // Eight characters a word, as integers (the loop that any machine runs).
    for (int k = 0; k < 8; ++k) {
        uint64_t x;
        std::memcpy(&x, d + 8 * k, 8);
        if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap64(x);
        m.nl |= gather(bytes_equal(x, '\n')) << (8 * k);
        m.bar |= gather(bytes_equal(x, '|')) << (8 * k);
        m.a |= gather(bytes_equal(x, 'A')) << (8 * k);
    }
#endif
    return m;
}

// The marks of d[0..len), (len + 63) / 64 words of each.
inline void find_marks(const unsigned char* d, size_t len, uint64_t* nl, uint64_t* bar, uint64_t* a) {
    size_t w = 0;
    for (; 64 * w + 64 <= len; ++w) {
        const Marks m = marks_of_block(d + 64 * w);
        nl[w] = m.nl;
        bar[w] = m.bar;
        a[w] = m.a;
    }
    if (64 * w < len) {
        // The last characters, from a block of their own padded with zeros.
        unsigned char last[64] = {};
        std::memcpy(last, d + 64 * w, len - 64 * w);
        const Marks m = marks_of_block(last);
        nl[w] = m.nl;
        bar[w] = m.bar;
        a[w] = m.a;
    }
}

// The first marked position in [from, to) of `marks`, or `to`.
[[gnu::always_inline]] inline size_t next_mark(const uint64_t* marks, size_t from, size_t to) {
    size_t w = from >> 6;
    uint64_t m = marks[w] & (~uint64_t(0) << (from & 63));
    while (!m) {
        if (++w << 6 >= to) return to;
        m = marks[w];
    }
    const size_t p = (w << 6) + (size_t)__builtin_ctzll(m);
    return p < to ? p : to;
}

}  // namespace recsift
