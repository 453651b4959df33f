/*
 * Checks the pool allocator used by the JSON documents: rounding and alignment of blocks, growth
 * by chunks, reallocation in place or by copy, refusal of huge sizes, log lines, and the totals
 * kept across pools. Those totals are static and shared by every pool in the process, so
 * expectations are built from a snapshot instead of fixed numbers. Where release is tested, the
 * pool lives in an inner scope, so its destructor has run before the totals are read again. Log
 * lines are collected by a capture object that has to be alive when they are written.
 */
#include "JsonMessageCapture.h"
#include "support/Allocators.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zr::json::MemoryPoolAllocator;

struct Counters {
    size_t pools;
    size_t bytes;
    bool operator==(const Counters& o) const { return pools == o.pools && bytes == o.bytes; }
};

// Both totals are copied under a single hold of the allocator's mutex, so no other holder can
// change one between the two reads.
Counters counters() {
    std::lock_guard<std::recursive_mutex> lock(MemoryPoolAllocator::statisticsMutex);
    return {MemoryPoolAllocator::allocatorCount, MemoryPoolAllocator::memoryAllocated};
}

bool aligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % 8 == 0;
}

TEST(MemoryPoolAllocator, NewPoolHoldsOneChunkAndIsCounted) {
    Counters before = counters();
    {
        MemoryPoolAllocator pool;
        // The first chunk exists before any Malloc: 0x10000 is 65536 bytes, and the shared byte
        // total already includes it.
        EXPECT_EQ(pool.Capacity(), 0x10000u);
        Counters during = counters();
        EXPECT_EQ(during.pools, before.pools + 1);
        EXPECT_EQ(during.bytes, before.bytes + 0x10000);
        EXPECT_EQ(pool.id, -1);
        EXPECT_FALSE(pool.allocationProhibited);
    }
    EXPECT_EQ(counters(), before);
}

TEST(MemoryPoolAllocator, BlocksAreRaisedToEightAndAligned) {
    MemoryPoolAllocator pool;
    char* a = static_cast<char*>(pool.Malloc(5));
    char* b = static_cast<char*>(pool.Malloc(5));
    // A request of 0 returns the current position without advancing it, so d below starts at the
    // same address. The two requests of 5 each take 8 bytes, which puts b at a + 8 and c at a +
    // 16.
    char* c = static_cast<char*>(pool.Malloc(0));
    char* d = static_cast<char*>(pool.Malloc(1));
    EXPECT_EQ(b - a, 8);
    EXPECT_EQ(c - b, 8);
    EXPECT_EQ(d, c) << "a request of 0 uses no bytes";
    for (const void* p : {a, b, c, d}) {
        EXPECT_TRUE(aligned(p));
    }
    // A double stored in a block after an odd-sized one is naturally aligned.
    pool.Malloc(3);
    auto* number = static_cast<double*>(pool.Malloc(sizeof(double)));
    EXPECT_TRUE(aligned(number));
    *number = 0.5;
}

TEST(MemoryPoolAllocator, LargeRequestGetsAChunkOfItsOwn) {
    Counters before = counters();
    MemoryPoolAllocator pool;
    void* small = pool.Malloc(16);
    // 70000 exceeds a normal chunk of 65536 and is already a multiple of 8, so the chunk made for
    // it has exactly that size and the capacity becomes 135536.
    void* large = pool.Malloc(70000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(pool.Capacity(), 0x10000u + 70000u);
    EXPECT_EQ(counters().bytes, before.bytes + 0x10000 + 70000);
    std::memset(large, 0xab, 70000);
    // The first chunk stays idle: the next small block comes from a fresh chunk.
    void* next = pool.Malloc(16);
    EXPECT_NE(static_cast<char*>(next) - static_cast<char*>(small), 16);
    // The 70000-byte chunk is full, so these 16 bytes cost another 65536 and the capacity reaches
    // 201072.
    EXPECT_EQ(pool.Capacity(), 0x10000u + 70000u + 0x10000u);
}

TEST(MemoryPoolAllocator, Realloc) {
    MemoryPoolAllocator pool;
    char* first = static_cast<char*>(pool.Malloc(8));
    std::memcpy(first, "abcdefg", 8);
    char* last = static_cast<char*>(pool.Malloc(8));
    std::memcpy(last, "1234567", 8);

    EXPECT_EQ(pool.Realloc(last, 8, 12), last) << "the last block grows in place";
    // 12 is rounded up to 16, so the block after the grown one starts 16 bytes on, not 12.
    EXPECT_EQ(pool.Malloc(1), last + 16);

    char* moved = static_cast<char*>(pool.Realloc(first, 8, 12));
    EXPECT_NE(moved, first) << "an earlier block is copied";
    EXPECT_STREQ(moved, "abcdefg");
    EXPECT_TRUE(aligned(moved));

    EXPECT_EQ(pool.Realloc(moved, 12, 4), moved) << "never shrinks";
    // 5 and 7 both round up to 8, so no growth is needed and the same pointer comes back.
    EXPECT_EQ(pool.Realloc(moved, 5, 7), moved) << "the block was raised to 8 already";

    char* fresh = static_cast<char*>(pool.Realloc(nullptr, 0, 10));
    EXPECT_NE(fresh, nullptr);

    // The last block no longer fits its chunk: copied into a new one.
    char* big = static_cast<char*>(pool.Malloc(0x10000 - 200));
    std::memset(big, 'x', 16);
    char* grown = static_cast<char*>(pool.Realloc(big, 0x10000 - 200, 0x10000));
    ASSERT_NE(grown, big);
    EXPECT_EQ(std::string(grown, 16), std::string(16, 'x'));
}

TEST(MemoryPoolAllocator, SizesThatWouldWrapAreRefused) {
    MemoryPoolAllocator pool;
    Counters before = counters();
    // Rounding SIZE_MAX or SIZE_MAX - 6 up to a multiple of 8 would wrap to 0. SIZE_MAX - 30
    // rounds to 24 below the wrap point, so it has to be refused even though the rounding itself
    // succeeds.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 6, SIZE_MAX - 30}) {
        EXPECT_EQ(pool.Malloc(size), nullptr) << size;
    }
    void* block = pool.Malloc(8);
    EXPECT_EQ(pool.Realloc(block, 8, SIZE_MAX - 3), nullptr);
    // The snapshot was taken after the pool got its first chunk, and the 8-byte block fits there,
    // so equality shows that the refused calls added nothing.
    EXPECT_EQ(counters(), before);
    EXPECT_NE(pool.Malloc(8), nullptr) << "the pool is still usable";
}

TEST(MemoryPoolAllocator, ProhibitedAllocationIsLoggedAndCarriedOut) {
    MemoryPoolAllocator pool;
    fixtures::JsonMessageCapture capture;
    pool.allocationProhibited = true;
    char* block = static_cast<char*>(pool.Malloc(21));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, 21);
    Counters now = counters();
    // The log reports the 21 bytes asked for, not the rounded 24. The block fits the existing
    // chunk, so totals read after the call match those logged during it.
    std::vector<std::string> expected = {
        "3 rapidJson: Malloc: allocation prohibited, size = 21\n",
        "3 rapidJson: MemoryPoolAllocator: number of allocator: " + std::to_string(now.pools) +
            ", memory allocated: " + std::to_string(now.bytes) + "\n"};
    EXPECT_EQ(capture.lines(), expected);
}

TEST(MemoryPoolAllocator, VerboseLines) {
    fixtures::JsonMessageCapture capture;
    // The flag is static and affects every pool, so it is switched off again before the
    // comparisons.
    MemoryPoolAllocator::verbose = true;
    Counters base = counters();
    {
        MemoryPoolAllocator pool(7);
        pool.Malloc(0x10000 + 1);
        pool.Clear();
    }
    MemoryPoolAllocator::verbose = false;
    auto n = [](size_t v) { return std::to_string(v); };
    // 0x10001 is rounded to 0x10008 in the second AddChunk line. The destructor clears once more
    // after the explicit Clear, which gives the clear(0) line before the dtor line.
    std::vector<std::string> expected = {
        "3 [0x7] rapidJson: MemoryPoolAllocator ctor: " + n(base.pools + 1) + "\n",
        "3 [0x7] rapidJson: MemoryPoolAllocator: AddChunk: memory: " + n(base.bytes + 0x10000) +
            "\n",
        "3 [0x7] rapidJson: MemoryPoolAllocator: AddChunk: memory: " +
            n(base.bytes + 0x10000 + 0x10008) + "\n",
        "3 [0x7] rapidJson: MemoryPoolAllocator: clear(" + n(0x10000 + 0x10008) +
            "): memory: " + n(base.bytes) + "\n",
        "3 [0x7] rapidJson: MemoryPoolAllocator: clear(0): memory: " + n(base.bytes) + "\n",
        "3 [0x7] rapidJson: MemoryPoolAllocator dtor: " + n(base.pools) + "\n",
    };
    EXPECT_EQ(capture.lines(), expected);

    capture.clear();
    MemoryPoolAllocator::verbose = true;
    { MemoryPoolAllocator pool(size_t{16}, nullptr); }
    MemoryPoolAllocator::verbose = false;
    ASSERT_FALSE(capture.lines().empty());
    // A pool built without an id has -1, which is printed as an unsigned 32-bit hexadecimal
    // number.
    EXPECT_EQ(capture.lines()[0].rfind("3 [0xffffffff] rapidJson: MemoryPoolAllocator ctor:", 0),
              0u);
}

TEST(MemoryPoolAllocator, CallerBufferIsUsedFirstAndNeverCounted) {
    Counters before = counters();
    // The spare byte keeps the 256 bytes that start at storage + 1 inside the array.
    alignas(8) unsigned char storage[257];
    {
        // Misaligned on purpose: blocks must come out aligned all the same.
        MemoryPoolAllocator pool(storage + 1, 256, 1024);
        EXPECT_EQ(counters().bytes, before.bytes);
        char* a = static_cast<char*>(pool.Malloc(8));
        EXPECT_GE(a, reinterpret_cast<char*>(storage));
        EXPECT_LT(a, reinterpret_cast<char*>(storage + sizeof storage));
        EXPECT_TRUE(aligned(a));
        size_t inBuffer = pool.Capacity();
        EXPECT_LT(inBuffer, 256u);

        // 300 bytes cannot fit in the 256-byte buffer, so a chunk of the configured 1024 is added,
        // and only that chunk enters the shared total.
        char* outside = static_cast<char*>(pool.Malloc(300));
        EXPECT_TRUE(outside < reinterpret_cast<char*>(storage) ||
                    outside >= reinterpret_cast<char*>(storage + sizeof storage));
        EXPECT_EQ(counters().bytes, before.bytes + 1024);

        pool.Clear();
        // Clear gives back the added chunk but keeps the caller's buffer, whose usable part is the
        // capacity noted earlier.
        EXPECT_EQ(pool.Capacity(), inBuffer);
        EXPECT_EQ(counters().bytes, before.bytes);
        EXPECT_EQ(pool.Malloc(8), a) << "the caller's buffer starts over";
    }
    EXPECT_EQ(counters(), before);
}

TEST(MemoryPoolAllocator, CountersReturnToBaselineAcrossThreads) {
    Counters before = counters();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round) {
                zr::json::Document doc;
                std::string text = "{\"n\":" + std::to_string(t * 1000 + round) + ",\"s\":\"" +
                                   std::string(static_cast<size_t>(round) * 50, 'x') + "\"}";
                zr::json::parse(doc, text);
                MemoryPoolAllocator pool(size_t{256}, nullptr);
                // Each 100-byte request takes 104 bytes, so a 256-byte chunk holds at most two
                // blocks and later rounds add many chunks while the other threads do the same.
                for (int i = 0; i < round; ++i) {
                    pool.Malloc(100);
                }
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must have finished, and so destroyed their documents and pools, before the
        // totals can be compared with the baseline.
        thread.join();
    }
    EXPECT_EQ(counters(), before);
}

} // namespace
