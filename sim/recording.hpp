#pragma once
// The recording file: a header, then records appended as frames arrive, every one whole or not at
// all, so that a file cut anywhere reads up to the last whole record. All integers little-endian.
//
//   header   "QUILLREC"  u16 format version  u16 header size  i32 server version
//            i64 start wall-clock ns  i64 start monotonic ns  u16 n  n bytes upstream
//   record   u32 size (of what follows)  u8 kind  u32 session  i64 monotonic ns
//            i64 wall-clock ns  data
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tavrin::sim {

inline constexpr std::string_view kRecordingMagic = "QUILLREC";
inline constexpr int kRecordingFormat = 1;

// The longest upstream text the header's 16-bit size holds.
inline constexpr std::size_t kMaxUpstreamLength = 0xFFFF - (8 + 2 + 2 + 4 + 8 + 8 + 2);

struct RecordingHeader {
    int format = kRecordingFormat;
    int server_version = 0;  // the newest server version the recorder's codec reads
    std::int64_t start_wall_ns = 0;
    std::int64_t start_mono_ns = 0;
    std::string upstream;  // "host:port" of the gateway recorded
};

enum class RecordKind : std::uint8_t {
    session_opened = 1,  // data: the client's address
    from_client = 2,     // data: one frame's payload; a session's first is the version range
    from_gateway = 3,    // data: one frame's payload; a session's first is the handshake reply
    session_closed = 4,  // data: why
    stopped = 5,         // data: why nothing more of the session (0: of the file) was recorded
};

struct Record {
    RecordKind kind = RecordKind::from_gateway;
    std::uint32_t session = 0;
    std::int64_t mono_ns = 0;
    std::int64_t wall_ns = 0;
    std::string_view data;
};

// Size of a record without its data: what each frame costs on disk beyond its payload.
inline constexpr std::size_t kRecordOverhead = 4 + 1 + 4 + 8 + 8;

// Throws std::length_error when the upstream text is over kMaxUpstreamLength: callers check it.
std::string encode_header(const RecordingHeader& header);
void append_record(std::string& out, const Record& record);

// Reads a whole recording held in memory (a mapped file, a string).
class RecordingReader {
public:
    // Fails with a text that says what is wrong: not a recording, a newer format, a cut header.
    static Result<RecordingReader> open(std::string_view bytes);

    enum class Status { record, end, truncated, corrupt };
    // The next record; `truncated` when the file ends inside one (a recording cut by a crash),
    // `corrupt` when a record cannot be one (see error()). Both end the reading.
    Status next(Record& record);

    const RecordingHeader& header() const noexcept { return header_; }
    std::size_t offset() const noexcept { return offset_; }
    const std::string& error() const noexcept { return error_; }

private:
    RecordingReader(RecordingHeader header, std::string_view bytes, std::size_t offset)
        : header_(std::move(header)), bytes_(bytes), offset_(offset) {}

    RecordingHeader header_;
    std::string_view bytes_;
    std::size_t offset_;
    std::string error_;
};

// Reads a recording file whole into memory, for replay and inspection. Read rather than mapped:
// a mapped file cut short under its reader (a recording being rotated, a full disk's clean-up)
// kills the reader with SIGBUS, while a read copy simply ends where the file did. A recording
// still being written reads up to where it has got. Only regular files are read.
Result<std::string> read_recording(const std::string& path);

}  // namespace tavrin::sim
