// A vector whose new elements stay uninitialised: for buffers that are written over at once
// (samples read from a file, packed data), where zeroing them first would only cost time.
#pragma once

#include <memory>
#include <new>
#include <vector>

template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
};

template <typename T> using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;
