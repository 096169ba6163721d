#pragma once

// Replaces the global allocation functions of the binary with ones that count
// every allocation of the process, on any thread, to show that a path makes
// none. Include this header in exactly one source file per binary: the
// replacements cannot be inline, so a second copy fails to link.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tolvane::testing {

inline std::atomic<std::uint64_t> g_allocation_count{0};

// Allocations made by the whole process so far.
inline std::uint64_t allocation_count() {
    return g_allocation_count.load(std::memory_order_relaxed);
}

}  // namespace tolvane::testing

void* operator new(std::size_t n) {
    tolvane::testing::g_allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    tolvane::testing::g_allocation_count.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align))
        return p;
    throw std::bad_alloc();
}
// Inlined into callers, these frees look mismatched to the compiler; they pair
// with the mallocs above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
