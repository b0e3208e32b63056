#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Worker threads that turn pieces of file data into raw deflate data, for the
// archive writer. A piece is either a whole file, or one chunk of a large
// file.
//
// Every piece is compressed in one call by libdeflate, which is about three
// times as fast as zlib at level 9 and still writes smaller data at kDeflateLevel
// (measured on machine logs). It needs its whole input at once, so a file of
// more than kWholeFileLimit bytes is cut into chunks, each compressed on its
// own; every chunk but the last is then ended like a zlib sync flush (its
// last block no longer marked final, an empty stored block after it), so the
// chunks' outputs joined in order are one valid deflate stream. How a file is
// cut depends only on its size, never on the number of threads, so neither
// does the archive. Below kTinyFile bytes libdeflate stores the data as it
// is, where zlib still saves a few bytes: such files take zlib.
constexpr std::size_t kWholeFileLimit = 8u << 20;
constexpr int kDeflateLevel = 6;
constexpr std::size_t kTinyFile = 64;

// Lets more deflate data follow the complete raw deflate stream in
// data[0, size), the way a zlib sync flush does: its last block loses its
// final mark and an empty stored block brings it to a byte boundary. capacity
// must leave room for 5 more bytes. Returns the new size, or 0 when the data
// is not one complete deflate stream (then it is left as it was).
std::size_t ContinueDeflateStream(unsigned char* data, std::size_t size, std::size_t capacity);

struct DeflateJob {
    std::unique_ptr<unsigned char[]> input;
    std::size_t inputSize = 0;
    bool final = true; // the last piece of its file

    std::unique_ptr<unsigned char[]> output;
    std::size_t outputSize = 0;
    std::uint32_t crc = 0; // CRC-32 of the input
    std::string error;     // set when compression failed

    bool done = false; // set by the pool, under its lock
};

// A submitted job belongs to the pool until Wait or IsDone has seen it done:
// only then may its owner read or free it. A worker touches the job only under
// the pool's lock (it compresses a copy of its own), so that the owner can
// take every job back at once with Abandon.
class DeflatePool {
public:
    // background: each thread lowers itself to background priority before it
    // takes work (a refusal is not an error: the thread works on as it is).
    // The constructor returns once every thread has done so.
    explicit DeflatePool(unsigned threads, bool background = false);
    // Joins the threads; after Abandon, leaves them to end on their own once
    // their piece is done (or with the process).
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    void Submit(DeflateJob* job);
    // Waits until the job is done. With stopRequested, asks it every
    // kStopPoll while waiting, and returns false (the job not done) once it
    // says true: a background thread on a busy machine may take minutes for
    // its piece, and an ending program must not wait for it.
    bool Wait(DeflateJob* job, const std::function<bool()>& stopRequested = {});
    bool IsDone(DeflateJob* job);
    // Takes every job back from the pool: pending ones are never started, and
    // a thread compressing one drops its result. The jobs may be freed at
    // once. Jobs submitted later are done as usual.
    void Abandon();

    unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

    static constexpr std::chrono::milliseconds kStopPoll{50};

private:
    // What the threads share with the pool; they own it with the pool, so
    // that a thread left behind by an abandoning pool never touches freed
    // memory.
    struct Shared {
        std::mutex mutex; // guards everything below, and every job's fields
                          // while the job is in the pool
        std::condition_variable workAvailable;
        std::condition_variable jobDone;
        std::deque<DeflateJob*> pending;
        // Counts the calls of Abandon: a thread whose job was handed out in
        // an earlier generation drops its result.
        std::uint64_t generation = 0;
        bool stopping = false;
        unsigned started = 0; // threads past their set-up
    };

    static void Run(const std::shared_ptr<Shared>& shared, bool background) noexcept;

    std::shared_ptr<Shared> shared_;
    bool abandoned_ = false; // Abandon was called: the threads are not joined
    std::vector<std::thread> threads_;
};
