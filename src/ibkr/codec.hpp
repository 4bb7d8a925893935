#pragma once
// The byte level of the TWS API socket protocol, free of sockets so that the client, the
// simulator, the tests and the fuzzer all share one implementation.
//
// Every frame after the client's "API\0" prefix is a 4-byte big-endian length followed by that
// many payload bytes; a payload is a run of fields, each terminated by NUL (the last one too).
// The client's version-range string is the one payload without a NUL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tavrin::ibkr {

// The official clients refuse anything longer; checking it before allocating is what keeps a
// corrupt or hostile length from costing us 4 GiB.
inline constexpr std::uint32_t max_frame_length = 0xFFFFFF;

// The range the client advertises. Below 176 reqContractDetails has another layout; from 194 the
// error message changes and from 201 every frame switches to binary message ids.
inline constexpr int min_server_version = 176;
inline constexpr int max_server_version = 193;

inline constexpr std::string_view api_prefix{"API\0", 4};

struct VersionRange {
    int min = 0;
    int max = 0;
    std::string options;  // connect options after the range, e.g. "+PACEAPI"; usually empty
    friend bool operator==(const VersionRange&, const VersionRange&) = default;
};

// "API\0" + length + "v<min>..<max>" (or "v<n>" when both are equal), no NUL.
std::string encode_handshake(const VersionRange& range);

// Reads the payload of the client's first frame ("v176..193", "v100", "v100..193 +PACEAPI").
Result<VersionRange> parse_version_range(std::string_view payload);

// Splits a byte stream into frame payloads. Bytes go in through prepare()/commit() (or feed());
// next() hands out one payload at a time, valid until the next call that changes the buffer.
// The buffer never grows beyond one maximum frame plus one read, whatever the peer sends.
class FrameDecoder {
public:
    enum class Status { frame, need_more, error };

    // A server-side decoder first expects the client's "API\0" prefix.
    explicit FrameDecoder(bool expect_api_prefix = false);

    // Writable space of at least `min_bytes` after the buffered data.
    char* prepare(std::size_t min_bytes);
    void commit(std::size_t bytes);
    void feed(std::string_view bytes);

    Status next(std::string_view& payload);

    // The text of the framing error after next() returned Status::error; the decoder stays
    // failed from then on because the stream can no longer be split reliably.
    const std::string& error() const noexcept { return error_; }
    std::size_t buffered() const noexcept { return end_ - begin_; }

private:
    Status fail(std::string text);

    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool expect_prefix_;
    bool failed_ = false;
    std::string error_;
};

// Reads the fields of one payload in order. Errors are sticky: after the first bad or missing
// field every later read yields a default and ok() stays false, so a message decoder can read its
// whole layout and check once at the end.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload) noexcept : rest_(payload) {}

    // The raw text of the next field.
    std::string_view text(const char* name);
    std::string string(const char* name) { return std::string(text(name)); }
    // Empty text reads as 0: the gateway leaves unset integers empty.
    std::int64_t int64(const char* name);
    std::int32_t int32(const char* name);
    // "1"/"0"; any non-zero integer is true, as the official Java and Python decoders read it.
    bool boolean(const char* name);
    // Empty text reads as 0. Exponent forms and "Infinity" are accepted.
    double real(const char* name);
    // Empty text reads as nullopt, for request fields where "unset" must survive a round trip.
    std::optional<double> optional_real(const char* name);
    // Sizes are decimal text since server 163. Empty text and the gateway's "unset" literals
    // read as NaN, so a missing size can never turn into a huge number of shares.
    double decimal(const char* name);

    bool ok() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }
    bool at_end() const noexcept { return rest_.empty(); }
    int fields_read() const noexcept { return index_; }

    void fail(const char* name, std::string_view what, std::string_view value);

private:
    std::string_view rest_;
    int index_ = 0;
    std::string error_;
};

// Builds one frame: reserves the length prefix, appends NUL-terminated fields and writes the
// length on finish(). Strings must not contain NUL; callers check text from outside first.
class FrameBuilder {
public:
    FrameBuilder();
    explicit FrameBuilder(std::string&& reuse);

    FrameBuilder& add(std::string_view text);
    FrameBuilder& add(const char* text) { return add(std::string_view(text)); }
    FrameBuilder& add(const std::string& text) { return add(std::string_view(text)); }
    FrameBuilder& add(std::int64_t value);
    FrameBuilder& add(std::int32_t value) { return add(static_cast<std::int64_t>(value)); }
    FrameBuilder& add(bool value) { return add(std::string_view(value ? "1" : "0")); }
    // Shortest text that reads back to the same double; infinities as "Infinity"/"-Infinity".
    FrameBuilder& add(double value);
    // nullopt is sent as an empty field, the protocol's "unset".
    FrameBuilder& add(std::optional<double> value);
    FrameBuilder& add_empty() { return add(std::string_view{}); }

    std::string finish();

private:
    std::string out_;
};

std::string format_double(double value);

// Since server 153 the gateway escapes non-ASCII characters of error texts and long names as
// \uXXXX. Unescaping gives UTF-8; malformed escapes are kept as they are.
std::string unescape_unicode(std::string_view text);
// The gateway side of the same: non-ASCII UTF-8 becomes \uXXXX (surrogate pairs above U+FFFF).
std::string escape_unicode(std::string_view text);

// Printable ASCII only: the official clients refuse anything else in request strings, and a NUL
// would split a field in two.
bool is_printable_ascii(std::string_view text) noexcept;

}  // namespace tavrin::ibkr
