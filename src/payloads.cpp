#include "payloads.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

// The records are written straight into one string rather than through a JSON tree: a
// "depth-update" is built ten times a second with hundreds of members, and a tree costs an
// allocation per member (the library's tree takes about 15 times as long, which puts an emission
// well over its budget; docs/PERFORMANCE.md). Number forms are our own as well (shortest round-trip
// with "12.0" and compact exponents such as "1e-7", which the library writes differently).

namespace tavrin {

namespace {

// Appends into a string through a cursor: one capacity check per item instead of one per
// character, which is what a record of a few thousand small pieces spends most of its time on.
class Writer {
public:
    explicit Writer(std::size_t expected) { buffer_.resize(std::max<std::size_t>(expected, 64)); }

    std::string finish() && {
        buffer_.resize(used_);
        return std::move(buffer_);
    }

    void raw(char c) {
        *room(1) = c;
        ++used_;
    }
    // Literals are copied with their size known at compile time.
    template <std::size_t N>
    void raw(const char (&text)[N]) {
        std::memcpy(room(N - 1), text, N - 1);
        used_ += N - 1;
    }
    void raw(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        used_ += text.size();
    }

    // Member names are ours and need no escaping; `first` leaves out the separating comma.
    void key(std::string_view name, bool first = false) {
        char* at = room(name.size() + 4);
        char* const start = at;
        if (!first) {
            *at++ = ',';
        }
        *at++ = '"';
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        *at++ = '"';
        *at++ = ':';
        used_ += static_cast<std::size_t>(at - start);
    }

    // Exchange codes and most names are plain ASCII and can be copied as they are.
    static bool plain(const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
        });
    }

    // One [name,size] pair of a level, with its leading comma unless it is the first. The pairs
    // are most of a depth update, so the plain case is written in one piece.
    void exchange(const std::string& name, std::int64_t size, bool first) {
        if (!plain(name)) {
            raw(first ? std::string_view("[") : std::string_view(",["));
            string(name);
            raw(',');
            integer(size);
            raw(']');
            return;
        }
        char* at = room(name.size() + 30);
        char* const start = at;
        if (!first) {
            *at++ = ',';
        }
        *at++ = '[';
        *at++ = '"';
        at = std::copy(name.begin(), name.end(), at);
        *at++ = '"';
        *at++ = ',';
        at = std::to_chars(at, at + 24, size).ptr;
        *at++ = ']';
        used_ += static_cast<std::size_t>(at - start);
    }

    void string(const std::string& text) {
        if (plain(text)) {
            char* at = room(text.size() + 2);
            *at++ = '"';
            at = std::copy(text.begin(), text.end(), at);
            *at = '"';
            used_ += text.size() + 2;
            return;
        }
        // Anything else goes through the library's escaper, which also replaces bytes that are
        // not UTF-8 (TWS may send Latin-1) so the page's parser never sees an invalid text.
        raw(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
    void null() { raw(std::string_view("null")); }

    template <class Int>
    void integer(Int value) {
        char* at = room(24);
        used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
    }

    // Shortest text that reads back to the same double, laid out as people expect to read it:
    // plain decimals between 1e-5 and 1e16 (whole values keep ".0"), exponent form outside
    // that range with no "+" and no leading zeros ("1e-7", "1e300").
    void number(double value) {
        if (!std::isfinite(value)) {
            null();
            return;
        }
        if (!short_decimal(value)) {
            laid_out(value);
        }
    }
    void number(const std::optional<double>& value) {
        if (value) {
            number(*value);
        } else {
            null();
        }
    }

    void optional_string(const std::optional<std::string>& value) {
        if (value) {
            string(*value);
        } else {
            null();
        }
    }

private:
    // Prices, spreads and most statistics are decimals with a few places. When the value is
    // exactly the double nearest n / 10^k for some k up to 5, "n with k places" is the shortest
    // text that reads back (no shorter one can, as doubles below 1e9 are far closer together than
    // 1e-5), so it is written without the general shortest-digits search.
    bool short_decimal(double value) {
        constexpr double powers[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0};
        const double magnitude = std::fabs(value);
        if (!(magnitude < 1e9) || (magnitude < 1e-5 && magnitude != 0.0)) {
            return false;
        }
        for (int places = 0; places <= 5; ++places) {
            // Adding a half and truncating can miss the nearest integer only when the scaled
            // value is far from whole, and then the exact check below fails either way.
            // NOLINTNEXTLINE(bugprone-incorrect-roundings)
            const auto units = static_cast<std::uint64_t>(magnitude * powers[places] + 0.5);
            if (static_cast<double>(units) / powers[places] != magnitude) {
                continue;
            }
            char digits[24];
            char* const digits_end = std::to_chars(digits, digits + sizeof digits, units).ptr;
            auto count = static_cast<int>(digits_end - digits);
            char* at = room(static_cast<std::size_t>(count) + 10);
            char* const start = at;
            if (std::signbit(value)) {
                *at++ = '-';
            }
            if (count <= places) {  // 0.000ddd
                *at++ = '0';
                *at++ = '.';
                for (int z = count; z < places; ++z) {
                    *at++ = '0';
                }
                at = std::copy(digits, digits_end, at);
            } else {
                at = std::copy(digits, digits_end - places, at);
                *at++ = '.';
                if (places == 0) {
                    *at++ = '0';
                } else {
                    at = std::copy(digits_end - places, digits_end, at);
                }
            }
            used_ += static_cast<std::size_t>(at - start);
            return true;
        }
        return false;
    }

    void laid_out(double value) {
        // Shortest round-trip digits from the scientific form "-d.ddde-XX".
        char sci[32];
        const char* const sci_end =
            std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
        const char* p = sci;
        const bool negative = *p == '-';
        if (negative) {
            ++p;
        }
        char digits[20];
        int count = 0;
        for (; *p != 'e'; ++p) {
            if (*p != '.') {
                digits[count++] = *p;
            }
        }
        int exponent = 0;
        std::from_chars(p[1] == '+' ? p + 2 : p + 1, sci_end, exponent);
        const int point = exponent + 1;  // digits before the decimal point
        const int trailing = point - count;

        char* at = room(static_cast<std::size_t>(count) + 32);
        char* const start = at;
        if (negative) {
            *at++ = '-';
        }
        if (trailing >= 0 && point <= 16) {  // 1234e7 -> 12340000000.0
            at = std::copy(digits, digits + count, at);
            at = std::fill_n(at, trailing, '0');
            *at++ = '.';
            *at++ = '0';
        } else if (point > 0 && point <= 16) {  // 1234e-2 -> 12.34
            at = std::copy(digits, digits + point, at);
            *at++ = '.';
            at = std::copy(digits + point, digits + count, at);
        } else if (point > -5 && point <= 0) {  // 1234e-6 -> 0.001234
            *at++ = '0';
            *at++ = '.';
            at = std::fill_n(at, -point, '0');
            at = std::copy(digits, digits + count, at);
        } else {  // 1e300, 1.234e-300
            *at++ = digits[0];
            if (count > 1) {
                *at++ = '.';
                at = std::copy(digits + 1, digits + count, at);
            }
            *at++ = 'e';
            at = std::to_chars(at, at + 8, point - 1).ptr;
        }
        used_ += static_cast<std::size_t>(at - start);
    }

    // Room for `n` more bytes at the cursor; the caller advances `used_` by what it wrote.
    char* room(std::size_t n) {
        if (buffer_.size() - used_ < n) {
            buffer_.resize(std::max(buffer_.size() * 2, used_ + n));
        }
        return buffer_.data() + used_;
    }

    std::string buffer_;
    std::size_t used_ = 0;
};

void write(Writer& w, const CompanyInfoPayload& p) {
    w.raw('{');
    w.key("long_name", true);
    w.string(p.long_name);
    w.key("industry");
    w.string(p.industry);
    w.key("category");
    w.string(p.category);
    w.raw('}');
}

void write(Writer& w, const AggregatedLevel& level) {
    w.raw(R"({"price":)");
    w.number(level.price);
    w.raw(R"(,"total_size":)");
    w.integer(level.total_size);
    w.raw(R"(,"exchanges":[)");
    bool first = true;
    for (const auto& [name, size] : level.exchanges) {
        w.exchange(name, size, first);
        first = false;
    }
    w.raw("]}");
}

void write_levels(Writer& w, const std::vector<AggregatedLevel>& levels) {
    w.raw('[');
    bool first = true;
    for (const auto& level : levels) {
        if (!first) {
            w.raw(',');
        }
        first = false;
        write(w, level);
    }
    w.raw(']');
}

template <class Payload>
std::string serialise(const Payload& payload, std::size_t expected = 128) {
    Writer w(expected);
    write(w, payload);
    return std::move(w).finish();
}

void write(Writer& w, const StatePayload& p) {
    w.raw('{');
    w.key("symbol", true);
    w.optional_string(p.symbol);
    w.key("connected");
    w.boolean(p.connected);
    w.key("depth");
    w.integer(p.depth);
    w.key("ibkr_rows");
    w.integer(p.ibkr_rows);
    w.key("company_info");
    if (p.company_info) {
        write(w, *p.company_info);
    } else {
        w.null();
    }
    w.key("stats");
    w.boolean(p.stats);
    w.key("always_on_top");
    w.boolean(p.always_on_top);
    w.key("palette");
    w.string(p.palette);
    w.key("large_print_threshold");
    w.integer(p.large_print_threshold);
    w.raw('}');
}

void write(Writer& w, const ConnectionStatusPayload& p) {
    w.raw('{');
    w.key("connected", true);
    w.boolean(p.connected);
    w.key("symbol");
    w.optional_string(p.symbol);
    w.key("ibkr_rows");
    w.integer(p.ibkr_rows);
    w.raw('}');
}

void write(Writer& w, const FeedStatusPayload& p) {
    w.raw('{');
    w.key("symbol", true);
    w.optional_string(p.symbol);
    w.key("live");
    w.boolean(p.live);
    w.key("state");
    w.string(p.state);
    w.key("reason");
    w.optional_string(p.reason);
    w.key("message_rate");
    w.number(p.message_rate);
    w.key("last_message_age_ms");
    if (p.last_message_age_ms) {
        w.integer(*p.last_message_age_ms);
    } else {
        w.null();
    }
    w.raw('}');
}

void write(Writer& w, const DepthUpdatePayload& p) {
    w.raw('{');
    w.key("bids", true);
    write_levels(w, p.bids);
    w.key("asks");
    write_levels(w, p.asks);
    w.key("spread");
    w.number(p.spread);
    w.key("best_bid");
    w.number(p.best_bid);
    w.key("best_ask");
    w.number(p.best_ask);
    w.key("update_count");
    w.integer(p.update_count);
    w.key("pressure");
    w.number(p.pressure);
    w.key("pressure_z");
    w.number(p.pressure_z);
    w.key("cumulative_delta");
    w.number(p.cumulative_delta);
    w.key("upticks");
    w.integer(p.upticks);
    w.key("downticks");
    w.integer(p.downticks);
    w.raw('}');
}

void write(Writer& w, const ibkr::TradeUpdate& t) {
    w.raw('{');
    w.key("time", true);
    w.string(t.time);
    w.key("price");
    w.number(t.price);
    w.key("size");
    w.integer(t.size);
    w.key("exchange");
    w.string(t.exchange);
    w.raw('}');
}

void write(Writer& w, const SessionFiguresPayload& p) {
    w.raw('{');
    w.key("last", true);
    w.number(p.last);
    w.key("change");
    w.number(p.change);
    w.key("change_percent");
    w.number(p.change_percent);
    w.key("volume");
    if (p.volume) {
        w.integer(*p.volume);
    } else {
        w.null();
    }
    w.key("vwap");
    w.number(p.vwap);
    w.key("low");
    w.number(p.low);
    w.key("high");
    w.number(p.high);
    w.key("delayed");
    w.boolean(p.delayed);
    w.raw('}');
}

void write(Writer& w, const TapeMarkerPayload& m) {
    w.raw('{');
    w.key("time", true);
    w.string(m.time);
    w.key("text");
    w.string(m.text);
    w.raw('}');
}

void write(Writer& w, const TapeHistoryPayload& h) {
    w.raw('{');
    w.key("trades", true);
    w.raw('[');
    for (std::size_t i = 0; i < h.trades.size(); ++i) {
        if (i > 0) {
            w.raw(',');
        }
        write(w, h.trades[i]);
    }
    w.raw(']');
    w.raw('}');
}

}  // namespace

std::string to_json(const CompanyInfoPayload& p) {
    return serialise(p);
}
std::string to_json(const StatePayload& p) {
    return serialise(p);
}
std::string to_json(const ConnectionStatusPayload& p) {
    return serialise(p);
}
std::string to_json(const FeedStatusPayload& p) {
    return serialise(p);
}
std::string to_json(const AggregatedLevel& p) {
    return serialise(p);
}
std::string to_json(const DepthUpdatePayload& p) {
    return serialise(p, 256 + 128 * (p.bids.size() + p.asks.size()));
}
std::string to_json(const ibkr::TradeUpdate& p) {
    return serialise(p);
}
std::string to_json(const SessionFiguresPayload& p) {
    return serialise(p);
}
std::string to_json(const TapeMarkerPayload& p) {
    return serialise(p);
}
std::string to_json(const TapeHistoryPayload& p) {
    return serialise(p, 64 + 64 * p.trades.size());
}

}  // namespace tavrin
