#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Worker threads that turn pieces of file data into raw deflate data at level
// 9, for the archive writer. A piece is either a whole file, or one chunk of a
// large file: such a chunk is primed with the 32 KiB before it and, unless it
// is the last, ends on a byte boundary (a sync flush), so the chunks' outputs
// joined in order are one valid deflate stream. How a file is cut depends only
// on its size, never on the number of threads, so neither does the archive.
struct DeflateJob {
    std::unique_ptr<unsigned char[]> input;
    std::size_t inputSize = 0;
    std::vector<unsigned char> dictionary; // the data right before this chunk
    bool final = true;                     // the last piece of its file

    std::unique_ptr<unsigned char[]> output;
    std::size_t outputSize = 0;
    std::uint32_t crc = 0; // CRC-32 of the input
    std::string error;     // set when compression failed

    bool done = false; // guarded by the pool's lock
};

class DeflatePool {
public:
    explicit DeflatePool(unsigned threads);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    void Submit(DeflateJob* job);
    void Wait(DeflateJob* job);
    bool IsDone(DeflateJob* job);

    unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

private:
    void Run() noexcept;

    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable jobDone_;
    std::deque<DeflateJob*> pending_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
