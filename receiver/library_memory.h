// SPDX-License-Identifier: MIT
// The receiver library's heap blocks: the record, the ring, the output buffer, the transfer array
// and the transfers' buffers. Defined alone in library_memory.cpp so that test builds can wrap it
// at link time; not part of the public interface.
#pragma once

#include <cstddef>

namespace kelvra {

// size bytes (rounded up to a multiple of 64), 64-byte aligned, zeroed when asked; nullptr when
// memory runs out. Freed with library_free. Opening only, never the sample path.
void* library_alloc(std::size_t size, bool zero);
// nullptr is ignored.
void library_free(void* block);

}  // namespace kelvra
