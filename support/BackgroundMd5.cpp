/*
 * Computes an MD5 on a second thread while the caller goes on producing data. update() copies
 * input into blocks, full blocks queue for run(), and hashed ones return through free_ to be
 * filled again. mutex_ guards the queues and the ending flags, while filling_ belongs to the
 * calling thread alone. finish() comes last, as it ends the thread.
 */
#include "support/BackgroundMd5.h"

#include <algorithm>
#include <cstring>

// The thread may use the mutex, queues and md5_ immediately, so they must be constructed before
// thread_.
BackgroundMd5::BackgroundMd5() : thread_(&BackgroundMd5::run, this) {}

BackgroundMd5::~BackgroundMd5() {
    stopThread(true);
}

void BackgroundMd5::update(const void* data, size_t size) {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        if (!filling_.bytes) {
            filling_ = takeFreeBlock();
        }
        const size_t n = std::min(size, kBlockBytes - filling_.size);
        memcpy(filling_.bytes.get() + filling_.size, next, n);
        filling_.size += n;
        next += n;
        size -= n;
        if (filling_.size == kBlockBytes) {
            handOver();
        }
    }
}

std::string BackgroundMd5::finish() {
    if (filling_.size > 0) {
        handOver();
    }
    // The join makes md5_ readable without a lock.
    stopThread(false);
    return md5_.finalize().hexDigest();
}

BackgroundMd5::Block BackgroundMd5::takeFreeBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && allocated_ < kBlocks) {
        ++allocated_;
        lock.unlock();
        return Block{std::make_unique<unsigned char[]>(kBlockBytes), 0};
    }
    // With all kBlocks in use the caller waits here, which bounds the memory.
    freed_.wait(lock, [this] { return !free_.empty(); });
    Block block = std::move(free_.back());
    free_.pop_back();
    block.size = 0;
    return block;
}

void BackgroundMd5::handOver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        full_.push_back(std::move(filling_));
    }
    // Moving leaves the old size behind; the reset keeps finish() from queueing an empty block.
    filling_ = Block();
    queued_.notify_one();
}

void BackgroundMd5::stopThread(bool dropQueued) {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        dropQueued_ = dropQueued;
    }
    queued_.notify_one();
    thread_.join();
}

void BackgroundMd5::run() {
    for (;;) {
        Block block;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return !full_.empty() || ending_; });
            // Without dropQueued_, the queue is emptied before the thread ends.
            if (full_.empty() || dropQueued_) {
                return;
            }
            block = std::move(full_.front());
            full_.pop_front();
        }
        md5_.update(block.bytes.get(), block.size);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(block));
        }
        freed_.notify_one();
    }
}
