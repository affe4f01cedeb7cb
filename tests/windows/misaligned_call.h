// SPDX-License-Identifier: MIT
// Calls through a stack that an MSVC-built 32-bit host may leave: 4 bytes off the 16-byte
// alignment that mingw's code assumes. On 64-bit Windows every caller keeps 16 bytes, so the call
// there is a plain one.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace win_test {

#if defined(_WIN32) && !defined(_WIN64)
extern "C" {
// Copies count 32-bit words from args onto a stack whose pointer is 4 bytes below a 16-byte
// boundary at the call, calls fn and gives back edx:eax. Works for __stdcall and __cdecl callees
// alike, since the stack pointer is restored from the frame afterwards.
uint64_t misaligned_call_words(const void* fn, const uint32_t* args, uint32_t count);
// The stack pointer as the callee finds it: the address of its return address.
uintptr_t stack_pointer_at_entry();
}

template <typename T>
void push_words(uint32_t* words, uint32_t* count, T value) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
    if constexpr (sizeof(T) <= 4) {
        uint32_t word = 0;
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            word = static_cast<uint32_t>(value);
        } else {
            std::memcpy(&word, &value, sizeof value);
        }
        words[(*count)++] = word;
    } else {
        std::memcpy(&words[*count], &value, 8);
        *count += 2;
    }
}

template <typename Sig>
struct MisalignedCaller;

// Calls fn, a __stdcall (or __cdecl) function of type R(P...), with the misaligned stack.
template <typename R, typename... P>
struct MisalignedCaller<R(P...)> {
    static R call(const void* fn, P... args) {
        uint32_t words[2 * sizeof...(P) + 1];
        uint32_t count = 0;
        (push_words(words, &count, args), ...);
        const uint64_t result = misaligned_call_words(fn, words, count);
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<R, bool>) {
            return (result & 0xff) != 0;
        } else {
            return static_cast<R>(result);
        }
    }
};

// Where stack_pointer_at_entry finds the stack when called through misaligned_call_words.
inline uintptr_t misaligned_entry_stack() {
    return static_cast<uintptr_t>(
        misaligned_call_words(reinterpret_cast<const void*>(&stack_pointer_at_entry), nullptr, 0));
}
#else
template <typename Sig>
struct MisalignedCaller;

template <typename R, typename... P>
struct MisalignedCaller<R(P...)> {
    static R call(const void* fn, P... args) { return reinterpret_cast<R (*)(P...)>(fn)(args...); }
};
#endif

}  // namespace win_test
