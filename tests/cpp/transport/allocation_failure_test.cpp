// Out of memory while the factory creates the link: the descriptor it has
// opened must still be closed. The replaced operator new below serves the
// whole test program and fails only when a test arms it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pty.h"

namespace {
std::atomic<bool> failNextAllocation{false};
}  // namespace

void* operator new(std::size_t size) {
    if (failNextAllocation.exchange(false))
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ptytest;

TEST(AllocationFailure, FactoryClosesTheDescriptor) {
    Pty pty;
    const RS485ImplFactory factory(pty.slavePath(), 115);
    const int descriptors = openDescriptorCount();

    for (int attempt = 0; attempt < 20; ++attempt) {
        // Opening the device allocates nothing: the link object is the first
        // allocation of create().
        failNextAllocation = true;
        EXPECT_THROW(factory.create(), std::bad_alloc);
        failNextAllocation = false;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

}  // namespace
