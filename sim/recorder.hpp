#pragma once
// Writes a recording as it happens without ever holding back the sessions it records: records
// are appended to a bounded buffer and a thread of its own writes them out. When the disk falls
// so far behind that the buffer is full, recording stops with a log line, and the file keeps
// every record up to there, whole.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "recording.hpp"
#include "result.hpp"

namespace tavrin::sim {

class Recorder {
public:
    static constexpr std::size_t kDefaultBuffer = std::size_t{64} * 1024 * 1024;

    enum class Existing { refuse, replace };
    // Creates the file at `path`, readable by its owner only (it holds account ids and every
    // request), and writes its header. An existing file, or a symbolic link, at `path` is an
    // error unless `existing` is `replace`; then a new file takes the name's place and the old
    // one, or the link, is gone, never written through.
    static Result<std::unique_ptr<Recorder>> create(const std::string& path, std::string upstream,
                                                    Existing existing = Existing::refuse,
                                                    std::size_t max_buffered = kDefaultBuffer);
    // Writes into `fd`, which the recorder then owns (tests hand it a pipe). `upstream` must be
    // at most kMaxUpstreamLength long.
    Recorder(int fd, std::string name, std::string upstream, std::size_t max_buffered);
    // Writes out what is buffered, then closes the file.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Stamps the record with the time now; never waits for the disk.
    void record(RecordKind kind, std::uint32_t session, std::string_view data);
    // The same with the times the caller took when the bytes arrived.
    void record(const Record& record);

    bool stopped() const;
    // Bytes handed to the file so far.
    std::uint64_t bytes_written() const;

private:
    void write_loop();

    int fd_;
    std::string name_;
    std::size_t max_buffered_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string buffer_;
    bool stopping_ = false;
    bool stopped_ = false;  // the buffer filled or the file failed: nothing more is recorded
    std::uint64_t written_ = 0;
    std::thread writer_;
};

// Clocks of a record: CLOCK_MONOTONIC and the wall clock, in nanoseconds.
std::int64_t monotonic_ns();
std::int64_t wall_ns();

}  // namespace tavrin::sim
