/*
 * Hands out memory from a list of chunks by moving an offset forward in the head chunk; a single
 * block is never given back, and Clear() or the destructor releases everything at once. Each
 * constructor counts the pool, then either adds a first chunk or turns the caller's buffer into
 * one. Malloc and Realloc work only on the head chunk and go through AddChunk when it is too full.
 * The counters are shared by all pools and are changed under statisticsMutex, but a pool's own
 * chunk list has no lock.
 */
#include "support/Allocators.h"

#include "support/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace zr::json {

namespace {

constexpr size_t kAlignment = 8;
constexpr size_t kMessageSize = 512;

// Null when rounding up would wrap.
bool alignUp(size_t size, size_t& raised) {
    // The sum below wraps for the top seven values of size_t, so these are refused before it is
    // computed.
    if (size > SIZE_MAX - (kAlignment - 1)) {
        return false;
    }
    // Adding 7 and clearing the low three bits rounds up: 13 becomes 20, then 16. Multiples of 8,
    // including 0, stay as they are.
    raised = (size + kAlignment - 1) & ~(kAlignment - 1);
    return true;
}

// Rounded up so that the first block after the header is as aligned as the header itself. With
// 8-byte sizes and pointers this is 24.
constexpr size_t kHeaderSize =
    (sizeof(size_t) * 2 + sizeof(void*) + kAlignment - 1) & ~(kAlignment - 1);

// The diagnostics print counters as 32-bit numbers.
int as32(size_t value) {
    // Going through uint32_t keeps the low 32 bits, so a counter of 4 GiB or more is printed
    // reduced and may appear negative.
    return static_cast<int>(static_cast<uint32_t>(value));
}

} // namespace

void writeMessage(const char* format, ...) {
    char line[kMessageSize];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters and the NUL.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    writeSystemLog(LOG_ERR, line);
}

std::atomic<bool> MemoryPoolAllocator::statistics{true};
std::atomic<bool> MemoryPoolAllocator::verbose{false};
size_t MemoryPoolAllocator::allocatorCount = 0;
size_t MemoryPoolAllocator::memoryAllocated = 0;
std::recursive_mutex MemoryPoolAllocator::statisticsMutex;

MemoryPoolAllocator::MemoryPoolAllocator(size_t chunkCapacity,
                                         rapidjson::CrtAllocator* baseAllocator)
    : chunkCapacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    start();
}

MemoryPoolAllocator::MemoryPoolAllocator(int id)
    : id(id), chunkCapacity_(kDefaultChunkCapacity), baseAllocator_(nullptr) {
    start();
}

MemoryPoolAllocator::MemoryPoolAllocator(void* buffer, size_t size, size_t chunkCapacity,
                                         rapidjson::CrtAllocator* baseAllocator)
    : chunkCapacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    countPool();
    // The header (and so every block) starts on an aligned address whatever the caller passed.
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    // An address with remainder 5 skips 3 bytes. The outer remainder turns the 8 that an aligned
    // address would give into 0.
    size_t skip = (kAlignment - start % kAlignment) % kAlignment;
    RAPIDJSON_ASSERT(buffer && size > skip + kHeaderSize);
    if (!buffer || size <= skip + kHeaderSize) {
        return; // a caller error: the pool takes chunks of its own as needed
    }
    userBuffer_ = reinterpret_cast<ChunkHeader*>(static_cast<char*>(buffer) + skip);
    // What is left after alignment and header: 1024 bytes with a skip of 3 and a 24-byte header
    // leave 997. The buffer must outlive the pool, since the header is written into it.
    userBuffer_->capacity = size - skip - kHeaderSize;
    userBuffer_->size = 0;
    userBuffer_->next = nullptr;
    chunkHead_ = userBuffer_;
}

MemoryPoolAllocator::~MemoryPoolAllocator() {
    Clear();
    // Only start() sets this, when no base allocator was passed in; a caller's allocator is not
    // deleted.
    delete ownBaseAllocator_;
    if (statistics) {
        std::lock_guard<std::recursive_mutex> lock(statisticsMutex);
        size_t count = --allocatorCount;
        if (verbose) {
            writeMessage("[0x%x] rapidJson: MemoryPoolAllocator dtor: %i\n", id, as32(count));
        }
    }
}

void MemoryPoolAllocator::countPool() {
    if (statistics) {
        std::lock_guard<std::recursive_mutex> lock(statisticsMutex);
        size_t count = ++allocatorCount;
        if (verbose) {
            writeMessage("[0x%x] rapidJson: MemoryPoolAllocator ctor: %i\n", id, as32(count));
        }
    }
}

void MemoryPoolAllocator::start() {
    countPool();
    if (!baseAllocator_) {
        ownBaseAllocator_ = baseAllocator_ = new rapidjson::CrtAllocator();
    }
    // The first chunk is taken at once, even if the pool is never used. A failure is not reported
    // here: Malloc tries again when it finds no head chunk.
    AddChunk(chunkCapacity_);
}

char* MemoryPoolAllocator::usable(ChunkHeader* chunk) {
    return reinterpret_cast<char*>(chunk) + kHeaderSize;
}

bool MemoryPoolAllocator::AddChunk(size_t capacity) {
    if (capacity > SIZE_MAX - kHeaderSize) {
        return false;
    }
    size_t bytes = kHeaderSize + capacity;
    // Pools built on a caller's buffer may have no base allocator. Plain malloc suits them because
    // CrtAllocator::Free, used in Clear(), is free().
    void* raw = baseAllocator_ ? baseAllocator_->Malloc(bytes) : std::malloc(bytes);
    if (!raw) {
        return false;
    }
    auto* chunk = static_cast<ChunkHeader*>(raw);
    chunk->capacity = capacity;
    chunk->size = 0;
    // The new chunk becomes the head, and room left in the former head is not used again until the
    // pool is cleared.
    chunk->next = chunkHead_;
    chunkHead_ = chunk;
    if (statistics) {
        std::lock_guard<std::recursive_mutex> lock(statisticsMutex);
        // Headers are left out of the count here and in Clear(), so that the two balance.
        memoryAllocated += capacity;
        if (verbose) {
            writeMessage("[0x%x] rapidJson: MemoryPoolAllocator: AddChunk: memory: %i\n", id,
                         as32(memoryAllocated));
        }
    }
    return true;
}

void* MemoryPoolAllocator::Malloc(size_t size) {
    // The flag only causes a report; the request is still served below.
    if (allocationProhibited) {
        writeMessage("rapidJson: Malloc: allocation prohibited, size = %i\n", as32(size));
        if (statistics) {
            std::lock_guard<std::recursive_mutex> lock(statisticsMutex);
            writeMessage(
                "rapidJson: MemoryPoolAllocator: number of allocator: %i, memory allocated: %i\n",
                as32(allocatorCount), as32(memoryAllocated));
        }
    }
    size_t raised;
    if (!alignUp(size, raised)) {
        return nullptr;
    }
    // size never exceeds capacity, so the subtraction cannot wrap. A request of 0 bytes fits in
    // any head chunk and returns the current position without advancing it.
    if (!chunkHead_ || raised > chunkHead_->capacity - chunkHead_->size) {
        // With a chunkCapacity_ of 1024, a request for 5000 bytes gets a chunk of 5000.
        if (!AddChunk(std::max(chunkCapacity_, raised))) {
            return nullptr;
        }
    }
    char* block = usable(chunkHead_) + chunkHead_->size;
    chunkHead_->size += raised;
    return block;
}

void* MemoryPoolAllocator::Realloc(void* originalPtr, size_t originalSize, size_t newSize) {
    if (!originalPtr) {
        return Malloc(newSize);
    }
    // Shrinking, even to 0, keeps the block and its space.
    if (originalSize >= newSize) {
        return originalPtr;
    }
    size_t oldRaised, newRaised;
    if (!alignUp(originalSize, oldRaised) || !alignUp(newSize, newRaised)) {
        return nullptr;
    }
    if (newRaised == oldRaised) {
        return originalPtr; // the block was raised to this size already
    }
    // Grow in place when it is the last block of the head chunk; compared as integers, since
    // the block may lie in another chunk.
    if (chunkHead_ && chunkHead_->size >= oldRaised &&
        reinterpret_cast<uintptr_t>(originalPtr) ==
            reinterpret_cast<uintptr_t>(usable(chunkHead_)) + chunkHead_->size - oldRaised) {
        // A last block growing from 16 to 40 bytes only moves the offset by 24; nothing is copied.
        size_t increment = newRaised - oldRaised;
        if (increment <= chunkHead_->capacity - chunkHead_->size) {
            chunkHead_->size += increment;
            return originalPtr;
        }
    }
    void* block = Malloc(newSize);
    if (block) {
        // The old block stays intact and keeps its space until Clear(); on failure it is still the
        // caller's valid block.
        std::memcpy(block, originalPtr, originalSize);
    }
    return block;
}

size_t MemoryPoolAllocator::Capacity() const {
    size_t capacity = 0;
    for (const ChunkHeader* chunk = chunkHead_; chunk; chunk = chunk->next) {
        capacity += chunk->capacity;
    }
    return capacity;
}

void MemoryPoolAllocator::Clear() {
    // Only chunks the pool added were counted; the caller's buffer never was.
    size_t freed = 0;
    // The caller's buffer was the first head, so it is the last in the list: the loop stops there
    // and keeps it for reuse. All blocks handed out earlier become invalid.
    while (chunkHead_ && chunkHead_ != userBuffer_) {
        ChunkHeader* next = chunkHead_->next;
        freed += chunkHead_->capacity;
        rapidjson::CrtAllocator::Free(chunkHead_);
        chunkHead_ = next;
    }
    if (chunkHead_) {
        chunkHead_->size = 0;
    }
    if (statistics) {
        std::lock_guard<std::recursive_mutex> lock(statisticsMutex);
        memoryAllocated -= freed;
        if (verbose) {
            writeMessage("[0x%x] rapidJson: MemoryPoolAllocator: clear(%i): memory: %i\n", id,
                         as32(freed), as32(memoryAllocated));
        }
    }
}

} // namespace zr::json
