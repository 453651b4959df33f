#pragma once

// The pool allocator behind every JSON document: memory comes in large chunks, single blocks are
// never freed, and all chunks go at once when the pool is cleared or destroyed.

#include "support/Log.h"

#include <rapidjson/allocators.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace zr::json {

// Diagnostics of the JSON layer go straight to the system log at priority 3 (not through the log
// sink), cut at 511 characters.
void writeMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Conforms to RapidJSON's Allocator concept. Blocks are aligned to 8 bytes; one pool is used by
// one thread at a time, only the process-wide statistics are shared.
class MemoryPoolAllocator {
public:
    static const bool kNeedFree = false;
    static constexpr size_t kDefaultChunkCapacity = 0x10000;

    // Takes its first chunk at once; without a base allocator it makes (and owns) one.
    explicit MemoryPoolAllocator(size_t chunkCapacity = kDefaultChunkCapacity,
                                 rapidjson::CrtAllocator* baseAllocator = nullptr);
    // Default chunks, tagged with id in diagnostics. Beware: an int literal picks this one.
    explicit MemoryPoolAllocator(int id);
    // buffer (never freed by the pool) is the first chunk; it must be larger than a chunk header.
    MemoryPoolAllocator(void* buffer, size_t size, size_t chunkCapacity = kDefaultChunkCapacity,
                        rapidjson::CrtAllocator* baseAllocator = nullptr);
    ~MemoryPoolAllocator();
    MemoryPoolAllocator(const MemoryPoolAllocator&) = delete;
    MemoryPoolAllocator& operator=(const MemoryPoolAllocator&) = delete;

    // Null only when the size cannot be represented or the base allocator fails.
    void* Malloc(size_t size);
    void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
    static void Free(void*) {}

    // Usable bytes of all chunks, the caller's buffer included.
    size_t Capacity() const;
    // Frees every chunk but the caller's buffer, which starts over empty.
    void Clear();

    // Allocations while this is set are logged, and carried out all the same.
    bool allocationProhibited = false;
    int id = -1;

    // Switches, set before any pool exists.
    static std::atomic<bool> statistics;
    static std::atomic<bool> verbose;
    // Live pools and the chunk bytes they added; read and written under statisticsMutex.
    static size_t allocatorCount;
    static size_t memoryAllocated;
    static std::recursive_mutex statisticsMutex;

private:
    struct ChunkHeader {
        size_t capacity;
        size_t size;
        ChunkHeader* next;
    };

    void countPool();
    void start();
    bool AddChunk(size_t capacity);
    static char* usable(ChunkHeader* chunk);

    ChunkHeader* chunkHead_ = nullptr;
    size_t chunkCapacity_;
    ChunkHeader* userBuffer_ = nullptr;
    rapidjson::CrtAllocator* baseAllocator_;
    rapidjson::CrtAllocator* ownBaseAllocator_ = nullptr;
};

} // namespace zr::json
