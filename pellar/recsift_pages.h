// Arrays in memory of their own for Recsift.SQ_LS's record log: mapped from
// the system as they grow, their pages made present in one call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

// Linux's own memory calls (mremap, and 5.14's advice to make a range present
// in one call) where there are; elsewhere, or built with PELLAR_PORTABLE (to
// test it here), only POSIX's: a move is a copy, and pages come as they are
// touched.
#if defined(__linux__) && !defined(PELLAR_PORTABLE)
#define RECSIFT_LINUX_MEMORY 1
// The headers of an older glibc (a build for glibc 2.17) do not name the
// advice; the running kernel decides, and one that does not know it refuses
// it (EINVAL), which leaves the pages to come as they are touched.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace recsift {

// An array in memory of its own, mapped from the system as it grows, its
// pages made present in one call for each step of growth: a large array
// written once costs no page fault per page.  The steps are small, and the
// mapping runs ahead of them: only the room about to be written is made
// present.  Fresh room is zero.  It grows in place or moves (without
// copying), so its elements are found by position, not by address.
//
// (Huge pages would make fewer, larger faults, but on a virtual machine that
// hands freed memory back to its host they come from memory the host must
// supply again: after another program freed much memory, a call took three
// times as long.)
template <typename T>
class Pages {
public:
    Pages() = default;
    Pages(Pages&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)),
          mapped_(std::exchange(o.mapped_, 0)), given_(std::exchange(o.given_, 0)) {}
    Pages& operator=(Pages&& o) noexcept {
        if (this != &o) {
            release();
            p_ = std::exchange(o.p_, nullptr);
            n_ = std::exchange(o.n_, 0);
            cap_ = std::exchange(o.cap_, 0);
            mapped_ = std::exchange(o.mapped_, 0);
            given_ = std::exchange(o.given_, 0);
        }
        return *this;
    }
    ~Pages() { release(); }

    T* data() const { return p_; }
    size_t size() const { return n_; }
    T& operator[](size_t i) const { return p_[i]; }

    // Room for `n` elements in all, mapped; it is made present as it is used.
    void reserve(size_t n) {
        if (bytes(n) > mapped_) map(bytes(n));
    }
    [[gnu::always_inline]] void push_back(const T& v) {
        if (n_ == cap_) grow(cap_ + step());
        p_[n_++] = v;
    }
    // Room for `n` more elements at the end, to be written there and then
    // taken in with commit().
    [[gnu::always_inline]] T* room(size_t n) {
        if (cap_ - n_ < n) grow(n > step() ? n_ + n : cap_ + step());
        return p_ + n_;
    }
    void commit(size_t n) { n_ += n; }
    // `n` zero elements, in fresh memory.
    void assign_zero(size_t n) {
        release();
        if (n) grow(n);
        n_ = n;
    }
    void release() {
        if (p_ && mapped_ > given_) munmap(reinterpret_cast<char*>(p_) + given_, mapped_ - given_);
        p_ = nullptr;
        n_ = cap_ = mapped_ = given_ = 0;
    }

    // Hands the next `size` bytes of the memory from the start, a multiple of
    // the page size, to a new owner that unmaps them itself; null when they
    // reach past `below` (bytes from the start).  A piece starts at a multiple
    // of 16 KiB, the object allocator's pool size.  The array no longer grows.
    void* give_away(size_t size, size_t below) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(p_);
        const size_t from = (size_t)(((start + given_ + kAlign - 1) & ~uintptr_t(kAlign - 1)) - start);
        if (size % kPage != 0 || from + size > below || from + size > cap_ * sizeof(T)) return nullptr;
        // A gap left to align the piece goes back to the system at once.
        if (from > given_) munmap(reinterpret_cast<char*>(p_) + given_, from - given_);
        given_ = from + size;
        return reinterpret_cast<char*>(p_) + from;
    }

private:
    static constexpr size_t kPage = 4096, kAlign = size_t(16) << 10;
    static size_t whole_pages(size_t size) { return (size + kPage - 1) & ~(kPage - 1); }
    static size_t bytes(size_t n) { return whole_pages(n * sizeof(T)); }
    // Room made present in steps of an eighth, from 64 KiB up to 1 MiB: little
    // is made present beyond what is used.  Where a move is a copy, the size
    // doubles: room not yet touched takes no memory there.
    size_t step() const {
        const size_t least = (size_t(64) << 10) / sizeof(T);
#ifdef RECSIFT_LINUX_MEMORY
        const size_t most = (size_t(1) << 20) / sizeof(T);
        return cap_ / 8 < least ? least : cap_ / 8 > most ? most : cap_ / 8;
#else
        return cap_ > least ? cap_ : least;
#endif
    }

    // At least `n` elements present: the mapping grows by half again or to
    // what is asked, whichever is more, and only the new room asked for is
    // made present.
    void grow(size_t n) {
        const size_t fresh = bytes(n);
        if (fresh > mapped_) map(std::max(fresh, whole_pages(mapped_ + mapped_ / 2)));
#ifdef RECSIFT_LINUX_MEMORY
        const size_t old = cap_ * sizeof(T);
        madvise(reinterpret_cast<char*>(p_) + old, fresh - old, MADV_POPULATE_WRITE);
#endif
        cap_ = fresh / sizeof(T);
    }
    // The mapping made `size` bytes long.
    void map(size_t size) {
        if (given_) throw std::bad_alloc();  // its start is no longer its own to move
#ifdef RECSIFT_LINUX_MEMORY
        void* q = p_ ? mremap(p_, mapped_, size, MREMAP_MAYMOVE)
                     : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q == MAP_FAILED) throw std::bad_alloc();
#else
        // Fresh memory, the elements so far copied in, the old memory unmapped.
        void* q = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q == MAP_FAILED) throw std::bad_alloc();
        if (p_) {
            std::memcpy(q, p_, n_ * sizeof(T));
            munmap(p_, mapped_);
        }
#endif
        p_ = static_cast<T*>(q);
        mapped_ = size;
    }

    T* p_ = nullptr;
    size_t n_ = 0, cap_ = 0;  // elements in use; elements present
    size_t mapped_ = 0;       // bytes mapped
    size_t given_ = 0;        // bytes from the start handed to another owner
};

// The whole pages within [p, p + bytes) made present in one call (when the
// system can; else they come as they are touched).
inline void make_present(void* p, size_t bytes) {
#ifdef RECSIFT_LINUX_MEMORY
    const uintptr_t page = 4096, from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1),
                    to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace recsift
