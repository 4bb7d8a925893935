/*
 * Converts between gateway messages and bytes: a handshake, frames made of a four-byte big-endian
 * length and a payload, and payloads made of NUL-terminated text fields. Received bytes enter
 * FrameDecoder through `prepare` and `commit`, or through `feed`; `next` hands out a view of one
 * payload, whose fields FieldReader then takes off in order. Outgoing fields are appended to a
 * FrameBuilder, and `finish` fills in the length. Decoder and reader both hold on to their first
 * error, so a caller can read a whole message and check once at the end.
 */
#include "ibkr/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace tavrin::ibkr {

namespace {

// Texts from the peer end up in error messages and the log; keep them short and on one line.
std::string printable_excerpt(std::string_view value) {
    // Counts input bytes, not output characters: an unprintable byte takes four characters, so an
    // excerpt can reach 163 with the dots.
    constexpr std::size_t limit = 40;
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    if (value.size() > limit) out += "...";
    return out;
}

// Succeeds only if the number takes up the entire text. "12a" fails although from_chars reads the
// 12, and so do empty text, a leading space or plus sign, and a value out of range for T.
template <class T>
bool parse_whole(std::string_view text, T& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc{} && ptr == last;
}

// The caller guarantees four readable bytes. They are read as unsigned because a plain char of
// 0x80 or more may be negative and would spill ones into the higher bits. Bytes 00 00 01 02 give
// 258.
std::uint32_t read_be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
           std::uint32_t{u[3]};
}

void write_be32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>((v >> 24) & 0xFF);
    p[1] = static_cast<char>((v >> 16) & 0xFF);
    p[2] = static_cast<char>((v >> 8) & 0xFF);
    p[3] = static_cast<char>(v & 0xFF);
}

// The thresholds pick the shortest UTF-8 form. U+00E9 takes the second branch: 0xE9 >> 6 is 3,
// giving C3, and the low six bits 0x29 give A9. Callers must have replaced lone surrogates
// beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Needs exactly four hex digits starting at `at`; a text that ends sooner, or another character
// among them, yields nothing and not a partial value.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshake

std::string encode_handshake(const VersionRange& range) {
    // A range of 100 to 151 becomes "v100..151", and equal bounds become just "v100". Options
    // follow after one space, which is where `parse_version_range` splits them off.
    std::string text = range.min == range.max ? fmt::format("v{}", range.min)
                                              : fmt::format("v{}..{}", range.min, range.max);
    if (!range.options.empty()) {
        text += ' ';
        text += range.options;
    }
    std::string out(api_prefix);
    // Makes room for the length after the prefix. It is written at offset 4, so this relies on
    // `api_prefix` being four bytes long. The length counts the text alone.
    out.resize(8);
    write_be32(out.data() + 4, static_cast<std::uint32_t>(text.size()));
    out += text;
    return out;
}

Result<VersionRange> parse_version_range(std::string_view payload) {
    const auto bad = [&] {
        return make_error(
            fmt::format("Malformed API version string '{}'", printable_excerpt(payload)));
    };
    if (payload.empty() || payload.front() != 'v') return bad();
    std::string_view rest = payload.substr(1);
    VersionRange range;
    // Options are cut off first, so that a ".." inside them is not mistaken for the range
    // separator.
    if (const auto space = rest.find(' '); space != std::string_view::npos) {
        range.options = std::string(rest.substr(space + 1));
        rest = rest.substr(0, space);
    }
    if (const auto dots = rest.find(".."); dots != std::string_view::npos) {
        if (!parse_whole(rest.substr(0, dots), range.min) ||
            !parse_whole(rest.substr(dots + 2), range.max)) {
            return bad();
        }
    } else {
        if (!parse_whole(rest, range.min)) return bad();
        range.max = range.min;
    }
    // Zero, negative and reversed ranges are refused, so a returned range satisfies 0 < min <=
    // max.
    if (range.min <= 0 || range.min > range.max) return bad();
    return range;
}

// ---------------------------------------------------------------------------------------------
// FrameDecoder

FrameDecoder::FrameDecoder(bool expect_api_prefix) : expect_prefix_(expect_api_prefix) {}

// Returns room for at least `min_bytes` behind the unread bytes, which occupy [begin_, end_). It
// first tries the free tail, then slides the unread bytes to the front, then grows. With 100 bytes
// of buffer, unread bytes at 90 to 95 and 20 wanted, sliding leaves 95 free. Payload views from
// `next` point into this buffer, so they must be done with before calling this.
char* FrameDecoder::prepare(std::size_t min_bytes) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buffer_.size() - end_ >= min_bytes) return buffer_.data() + end_;
    if (begin_ > 0) {
        // Only the tail of one unfinished frame is left here; moving it is cheap.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() - end_ < min_bytes) buffer_.resize(end_ + min_bytes);
    return buffer_.data() + end_;
}

// Takes the number of bytes actually written at the pointer from `prepare`, which may be fewer
// than were asked for.
void FrameDecoder::commit(std::size_t bytes) {
    assert(end_ + bytes <= buffer_.size());
    end_ += bytes;
}

void FrameDecoder::feed(std::string_view bytes) {
    if (bytes.empty()) return;  // memcpy must not see the null pointer of an empty view
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

// The failure is permanent: once a length cannot be believed, there is no telling where the next
// frame starts.
FrameDecoder::Status FrameDecoder::fail(std::string text) {
    failed_ = true;
    error_ = std::move(text);
    return Status::error;
}

// Yields at most one frame, so call it until it asks for more. An incomplete frame consumes
// nothing and its length is read again next time. With a length of 5, nine bytes must be buffered
// before the payload is handed out.
FrameDecoder::Status FrameDecoder::next(std::string_view& payload) {
    if (failed_) return Status::error;
    if (expect_prefix_) {
        if (buffered() < api_prefix.size()) return Status::need_more;
        if (std::string_view(buffer_.data() + begin_, api_prefix.size()) != api_prefix) {
            return fail("The connection did not start with the API prefix");
        }
        // The prefix comes once per connection; clearing the flag makes later calls start directly
        // at a length.
        begin_ += api_prefix.size();
        expect_prefix_ = false;
    }
    if (buffered() < 4) return Status::need_more;
    const std::uint32_t length = read_be32(buffer_.data() + begin_);
    if (length == 0) return fail("Bad message length 0: empty frame");
    // Checked before waiting for the payload, so an oversized length fails at once and does not
    // leave the buffer growing towards it.
    if (length > max_frame_length) {
        // A length with the top bit set is what a negative length looks like here.
        return fail(
            fmt::format("Bad message length {}: the limit is {} bytes", length, max_frame_length));
    }
    // The subtraction cannot wrap, since at least four bytes were found above.
    if (buffered() - 4 < length) return Status::need_more;
    payload = std::string_view(buffer_.data() + begin_ + 4, length);
    begin_ += 4 + std::size_t{length};
    return Status::frame;
}

// ---------------------------------------------------------------------------------------------
// FieldReader

void FieldReader::fail(const char* name, std::string_view what, std::string_view value) {
    if (!error_.empty()) return;
    // The field just read is the bad one; its index is one less than the count.
    error_ =
        fmt::format("Field {} ({}) {}: '{}'", index_ - 1, name, what, printable_excerpt(value));
}

// Returns a view into the message, without the terminator. "AB", NUL, NUL yields "AB", then an
// empty field, then an error; a tail without a terminator also counts as missing. An empty result
// can thus be an empty field or a failure, and only the error text tells them apart.
std::string_view FieldReader::text(const char* name) {
    if (!error_.empty()) return {};
    const void* nul = rest_.empty() ? nullptr : std::memchr(rest_.data(), '\0', rest_.size());
    if (nul == nullptr) {
        if (error_.empty()) error_ = fmt::format("Field {} ({}) is missing", index_, name);
        return {};
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(nul) - rest_.data());
    std::string_view field = rest_.substr(0, length);
    rest_.remove_prefix(length + 1);
    ++index_;
    return field;
}

// An empty field reads as 0 without an error, which is also what comes back after an earlier
// failure.
std::int64_t FieldReader::int64(const char* name) {
    const std::string_view field = text(name);
    if (field.empty()) return 0;
    std::int64_t value = 0;
    if (!parse_whole(field, value)) {
        fail(name, "is not an integer", field);
        return 0;
    }
    return value;
}

// Parsed directly at 32 bits, so 2147483648 is reported as an error and not cut down to fit.
std::int32_t FieldReader::int32(const char* name) {
    const std::string_view field = text(name);
    if (field.empty()) return 0;
    std::int32_t value = 0;
    if (!parse_whole(field, value)) {
        fail(name, "is not a 32-bit integer", field);
        return 0;
    }
    return value;
}

// Any nonzero integer is true and an empty field is false; a word such as "true" is an error.
bool FieldReader::boolean(const char* name) {
    return int64(name) != 0;
}

double FieldReader::real(const char* name) {
    const std::string_view field = text(name);
    if (field.empty()) return 0.0;
    double value = 0.0;
    if (!parse_whole(field, value)) {
        fail(name, "is not a number", field);
        return 0.0;
    }
    return value;
}

// Unlike `real`, keeps an empty field apart from a sent zero. A malformed field gives nullopt too,
// but sets the error.
std::optional<double> FieldReader::optional_real(const char* name) {
    const std::string_view field = text(name);
    if (field.empty()) return std::nullopt;
    double value = 0.0;
    if (!parse_whole(field, value)) {
        fail(name, "is not a number", field);
        return std::nullopt;
    }
    return value;
}

// Absent values come back as NaN, so test them with isnan: NaN compares unequal even to itself.
// The listed texts are matched literally before parsing, and another spelling of the same value is
// read as an ordinary number.
double FieldReader::decimal(const char* name) {
    constexpr double unset = std::numeric_limits<double>::quiet_NaN();
    const std::string_view field = text(name);
    if (field.empty() || field == "2147483647" || field == "9223372036854775807" ||
        field == "1.7976931348623157E308") {
        return unset;
    }
    double value = 0.0;
    if (!parse_whole(field, value)) {
        fail(name, "is not a decimal number", field);
        return unset;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// FrameBuilder

FrameBuilder::FrameBuilder() {
    // Four placeholder bytes keep the place of the length, which is known only in `finish`.
    out_.assign(4, '\0');
}

// Takes over a used string so that its storage can serve again; the old contents are discarded.
FrameBuilder::FrameBuilder(std::string&& reuse) : out_(std::move(reuse)) {
    out_.assign(4, '\0');
}

FrameBuilder& FrameBuilder::add(std::string_view text) {
    // A NUL inside the text would end the field early, and the receiver would count one field too
    // many.
    assert(text.find('\0') == std::string_view::npos);
    out_.append(text);
    out_.push_back('\0');
    return *this;
}

FrameBuilder& FrameBuilder::add(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code can be ignored.
    std::array<char, 24> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    (void)ec;
    out_.append(buf.data(), ptr);
    out_.push_back('\0');
    return *this;
}

// NaN turns into an empty field, which `decimal` reads back as NaN.
FrameBuilder& FrameBuilder::add(double value) {
    return add(std::string_view(format_double(value)));
}

FrameBuilder& FrameBuilder::add(std::optional<double> value) {
    return value ? add(*value) : add_empty();
}

// The length leaves out its own four bytes: fields "7" and "12" take 2 + 3 bytes with their
// terminators, so the header says 5. At least one field must have been added. The buffer is moved
// out, so the builder must not be used afterwards.
std::string FrameBuilder::finish() {
    const std::size_t length = out_.size() - 4;
    assert(length > 0 && length <= max_frame_length);
    write_be32(out_.data(), static_cast<std::uint32_t>(length));
    return std::move(out_);
}

std::string format_double(double value) {
    if (std::isnan(value)) return {};
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Plain decimals where they stay short ("0.0001", not "1e-04"): that is how prices and
    // ticks look on the wire. Both forms read back to the same double.
    std::array<char, 48> buf{};
    const double magnitude = std::fabs(value);
    // The bounds also keep the fixed form inside the buffer: within them it takes at most 26
    // characters, while 1e-300 written out would need over 300. Zero is named separately because
    // it lies below the lower bound.
    const bool plain = value == 0.0 || (magnitude >= 1e-7 && magnitude < 1e16);
    auto [ptr, ec] =
        plain ? std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed)
              : std::to_chars(buf.data(), buf.data() + buf.size(), value);
    (void)ec;
    return std::string(buf.data(), ptr);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string unescape_unicode(std::string_view text) {
    // Text without an escape is returned as it came.
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            if (auto unit = hex4(text, i + 2)) {
                std::uint32_t cp = *unit;
                std::size_t used = 6;
                // A high surrogate counts only together with a low one in the escape right after
                // it. For d83d and de00, 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, and all
                // twelve characters are consumed.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::optional<std::uint32_t> low;
                    if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
                        low = hex4(text, i + 8);
                    }
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        used = 12;
                    } else {
                        // An unpaired half becomes the replacement character and consumes only its
                        // own six characters, so whatever follows is still read in its own right.
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                append_utf8(out, cp);
                i += used;
                continue;
            }
        }
        // Ordinary characters land here, and so does the backslash of an incomplete escape, which
        // therefore passes through unchanged.
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Produces pure ASCII: each character beyond it becomes one escape of four hex digits, or two for
// a surrogate pair.
std::string escape_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto emit = [&out](std::uint32_t unit) { out += fmt::format("\\u{:04x}", unit); };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t len = 0;
        // The lead byte gives the sequence length and its first payload bits. A stray continuation
        // byte, or one from 0xF8 up, matches no branch and leaves `len` at 0, which marks it
        // invalid.
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        }
        // The length is checked against the end of the text before the loop reads any continuation
        // byte.
        bool valid = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8 either.
        constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        // `shortest` is indexed by sequence length. C0 80 decodes to 0 in two bytes, below the
        // 0x80 that two bytes are for, and is refused.
        if (valid && (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            // Not UTF-8: read the byte as Latin-1, as a localized gateway would have meant it.
            emit(c);
            // Steps over one byte only, so the bytes after it get their own chance to form a
            // character: E9 followed by "a" gives an escape for 00e9 and then a plain "a".
            ++i;
            continue;
        }
        // Splits the character into the pair that `unescape_unicode` joins. U+1F4C8 leaves 0xF4C8,
        // whose upper bits 0x3D give d83d and whose lower ten bits 0xC8 give dcc8.
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            emit(0xD800 + (v >> 10));
            emit(0xDC00 + (v & 0x3FF));
        } else {
            emit(cp);
        }
        i += len;
    }
    return out;
}

// True for empty text; tabs, line breaks and DEL count as unprintable.
bool is_printable_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F;
    });
}

}  // namespace tavrin::ibkr
