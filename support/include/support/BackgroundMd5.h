#pragma once

#include "support/Md5.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The MD5 of bytes fed piecewise, computed on a thread of its own so that the feeder does not wait
// for the hashing: update copies the bytes into one of a few blocks and hands each full block
// over, and waits only while every block is still queued for hashing. Memory stays at kBlocks
// blocks whatever the length. One thread feeds it.
class BackgroundMd5 {
public:
    static constexpr size_t kBlockBytes = 256 * 1024;
    static constexpr size_t kBlocks = 8;

    BackgroundMd5();
    // Drops what was not hashed yet.
    ~BackgroundMd5();
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    void update(const void* data, size_t size);
    // Waits for the rest to be hashed: 32 lower-case hexadecimal digits. Call it once, and feed
    // nothing afterwards.
    std::string finish();

private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        size_t size = 0;
    };

    Block takeFreeBlock();
    void handOver();
    void stopThread(bool dropQueued);
    void run();

    Block filling_; // the feeder's only

    std::mutex mutex_;
    std::condition_variable queued_; // a block to hash, or the end
    std::condition_variable freed_;  // a block to fill
    std::deque<Block> full_;
    std::vector<Block> free_;
    size_t allocated_ = 0;
    bool ending_ = false;
    bool dropQueued_ = false;

    MD5 md5_; // the hashing thread's until it is joined
    std::thread thread_;
};
