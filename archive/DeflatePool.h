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

// Worker threads that turn pieces of file data into raw deflate data, for the
// archive writer. A piece is either a whole file, or one chunk of a large
// file.
//
// A whole file of up to kWholeFileLimit bytes is compressed in one call by
// libdeflate, which is about three times as fast as zlib at level 9 and still
// writes smaller data at kWholeFileLevel (measured on machine logs). It needs
// the whole buffer at once, so larger files take the streaming path: zlib at
// level 9, each chunk primed with the 32 KiB before it and, unless it is the
// last, ended on a byte boundary (a sync flush), so the chunks' outputs joined
// in order are one valid deflate stream. How a file is cut depends only on its
// size, never on the number of threads, so neither does the archive.
// Below kTinyFile bytes libdeflate stores the data as it is, where zlib still
// saves a few bytes: such files take zlib too.
constexpr std::size_t kWholeFileLimit = 8u << 20;
constexpr int kWholeFileLevel = 6;
constexpr std::size_t kTinyFile = 64;

struct DeflateJob {
    std::unique_ptr<unsigned char[]> input;
    std::size_t inputSize = 0;
    std::vector<unsigned char> dictionary; // the data right before this chunk
    bool final = true;                     // the last piece of its file
    // A whole file (final, no dictionary, at most kWholeFileLimit bytes).
    bool Whole() const {
        return final && dictionary.empty() && inputSize <= kWholeFileLimit && inputSize >= kTinyFile;
    }

    std::unique_ptr<unsigned char[]> output;
    std::size_t outputSize = 0;
    std::uint32_t crc = 0; // CRC-32 of the input
    std::string error;     // set when compression failed

    bool done = false; // guarded by the pool's lock
};

class DeflatePool {
public:
    // background: each thread lowers itself to background priority before it
    // takes work (a refusal is not an error: the thread works on as it is).
    // The constructor returns once every thread has done so.
    explicit DeflatePool(unsigned threads, bool background = false);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    void Submit(DeflateJob* job);
    void Wait(DeflateJob* job);
    bool IsDone(DeflateJob* job);

    unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

private:
    void Run(bool background) noexcept;

    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable jobDone_;
    std::deque<DeflateJob*> pending_;
    bool stopping_ = false;
    unsigned started_ = 0; // threads past their set-up
    std::vector<std::thread> threads_;
};
