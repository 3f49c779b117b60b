// The process's free and realloc, in front of the C library's: memory handed back is overwritten
// first. Buffers the program does not own (Qt's strings, a text document's own storage, clipboard
// data, decoded pixels) hold a note's text or a photo as it is shown and edited; they grow by moving
// and are freed as they were, and the allocator keeps what they held until it happens to reuse the
// memory. SecureBytes covers the buffers the program owns; this covers every other one, so that no
// copy outlives the lock in a block that was already let go of.
//
// A sanitizer brings its own allocator, with which this must not meddle; its builds leave the file out.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LARKHOLD_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LARKHOLD_SANITIZER_ALLOCATOR 1
#endif

#if !defined(LARKHOLD_SANITIZER_ALLOCATOR)

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" {

// The C library's own entry points, which it exports for allocators that stand in front of it.
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

// A block the library mapped on its own (a large one) is unmapped when freed, and the system hands
// out only zeroed pages: it needs no wipe, which would cost most there. The library marks such a
// block in the size word just before it.
static bool mappedOnItsOwn(const void* block) {
    constexpr std::size_t kIsMapped = 0x2;
    return (static_cast<const std::size_t*>(block)[-1] & kIsMapped) != 0;
}

void free(void* block) noexcept {
    if (!block)
        return;
    if (!mappedOnItsOwn(block))
        explicit_bzero(block, malloc_usable_size(block));
    __libc_free(block);
}

void* realloc(void* block, std::size_t size) noexcept {
    if (!block)
        return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(block);
    if (size <= held) {
        // Shrinking stays in place; the tail it gives back is wiped first.
        explicit_bzero(static_cast<char*>(block) + size, held - size);
        return __libc_realloc(block, size);
    }
    // Growing never leaves the old block unwiped behind, as an in-library move would.
    void* moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, held);
    free(block);
    return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}

} // extern "C"

#endif
