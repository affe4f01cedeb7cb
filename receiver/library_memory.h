// SPDX-License-Identifier: MIT
// The receiver library's heap blocks: the record, the ring, the output buffer, the transfer array
// and the transfers' buffers. Defined alone in library_memory.cpp so that test builds can wrap it
// at link time; not part of the public interface.
#pragma once

#include <cstddef>

// C names, so that a test build wraps them at link time by these names (the archive holds them
// beside the kelvra_ API; the shared library does not export them).
extern "C" {
// size bytes (rounded up to a multiple of 64), 64-byte aligned, zeroed when asked; nullptr when
// memory runs out. Freed with kelvra_internal_library_free. Opening only, never the sample path.
void* kelvra_internal_library_alloc(std::size_t size, bool zero);
// nullptr is ignored.
void kelvra_internal_library_free(void* block);
}

namespace kelvra {

inline void* library_alloc(std::size_t size, bool zero) {
    return kelvra_internal_library_alloc(size, zero);
}
inline void library_free(void* block) {
    kelvra_internal_library_free(block);
}

}  // namespace kelvra
