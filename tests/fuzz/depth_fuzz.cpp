// The whole depth path as the viewer runs it, fed by a gateway that sends anything: the session
// frames and routes the bytes, the book applies the records, both sides are aggregated and the
// page's record written. After every step the book and what it shows must stay sound.
//
// The input is a script of steps, so that the fuzzer reaches deep books quickly: most steps are
// one well-formed depth change for our subscription with fuzzed fields, others a reset, raw bytes
// (anything at all, frames of other requests and garbage included) or an emission.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "book.hpp"
#include "check.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/convert.hpp"
#include "ibkr/messages.hpp"
#include "ibkr/session.hpp"
#include "json_check.hpp"
#include "metrics.hpp"
#include "payloads.hpp"

namespace {

using namespace tavrin;
using Clock = ibkr::Session::Clock;

constexpr int kServerVersion = 193;
constexpr std::size_t kLevels = 20;

// Reads the script; past its end every read gives zero.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const noexcept { return at_ >= size_; }
    std::uint8_t byte() noexcept { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view bytes(std::size_t n) noexcept {
        n = std::min(n, size_ - std::min(at_, size_));
        const std::string_view out(reinterpret_cast<const char*>(data_) + at_, n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const std::string kMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "", "Soci\xe9t\xe9", "a\"b"};

// Mostly cent prices near 10, with the values a gateway should never send mixed in.
double price_of(std::uint8_t code) {
    switch (code) {
        case 0xff:
            return std::numeric_limits<double>::quiet_NaN();
        case 0xfe:
            return std::numeric_limits<double>::infinity();
        case 0xfd:
            return -std::numeric_limits<double>::infinity();
        case 0xfc:
            return -0.0;
        case 0xfb:
            return 1e300;
        default:
            return 10.0 + (static_cast<int>(code) - 128) * 0.01;
    }
}

double size_of(std::uint8_t low, std::uint8_t high) {
    if (high == 0xff) {
        return low == 0xff ? std::numeric_limits<double>::quiet_NaN() : 1e30;
    }
    return static_cast<double>(static_cast<std::int16_t>(low | high << 8));
}

std::int32_t position_of(std::uint8_t code) {
    return code == 0xff ? -1 : code == 0xfe ? std::numeric_limits<std::int32_t>::max() : code % 40;
}

void check_levels(const std::vector<AggregatedLevel>& levels, bool descending) {
    CHECK(levels.size() <= kLevels);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        CHECK(std::isfinite(level.price));
        if (i > 0) {
            const auto previous = price_key(levels[i - 1].price);
            const auto key = price_key(level.price);
            CHECK(descending ? previous > key : previous < key);
        }
        CHECK(!level.exchanges.empty());
        // The total is the sum of the level's sizes, held at the 64-bit limit rather than
        // wrapped: sizes that are none of them negative never add up to a negative count.
        std::int64_t sum = 0;
        bool overflowed = false;
        bool any_negative = false;
        for (std::size_t k = 0; k < level.exchanges.size(); ++k) {
            const auto size = level.exchanges[k].second;
            CHECK(size != 0);
            CHECK(k == 0 || level.exchanges[k - 1].second >= size);
            any_negative |= size < 0;
            overflowed |= __builtin_add_overflow(sum, size, &sum);
        }
        CHECK(overflowed || sum == level.total_size);
        CHECK(any_negative || level.total_size >= 0);
    }
}

// One emission, as the depth loop publishes it, with the invariants of what the page gets.
void emit(const L2Book& book, MetricsTracker& metrics) {
    const auto cap = book.max_rows_per_side();
    CHECK(book.bids().size() <= cap && book.asks().size() <= cap);
    DepthUpdatePayload payload;
    payload.bids = L2Book::aggregate(book.bids(), kLevels, true);
    payload.asks = L2Book::aggregate(book.asks(), kLevels, false);
    payload.best_bid = book.best_bid();
    payload.best_ask = book.best_ask();
    payload.update_count = book.update_count();
    if (payload.best_bid && payload.best_ask) {
        payload.spread = *payload.best_ask - *payload.best_bid;
    }
    check_levels(payload.bids, true);
    check_levels(payload.asks, false);
    CHECK(payload.best_bid.has_value() == !payload.bids.empty());
    CHECK(payload.best_ask.has_value() == !payload.asks.empty());
    // The best price lies in the top level (rows a level shares may differ below its 1e-4 key).
    CHECK(!payload.best_bid || price_key(*payload.best_bid) == price_key(payload.bids[0].price));
    CHECK(!payload.best_ask || price_key(*payload.best_ask) == price_key(payload.asks[0].price));

    const auto stats = metrics.update_metrics(payload.bids, payload.asks, payload.best_bid);
    payload.pressure = stats.pressure;
    payload.pressure_z = stats.pressure_z;
    payload.cumulative_delta = stats.cumulative_delta;
    payload.upticks = stats.upticks;
    payload.downticks = stats.downticks;
    const std::string json = to_json(payload);
    CHECK(fuzz::is_json(json));
}

// Feeds what the gateway sent to the session in reads of `read` bytes and applies its records.
void deliver(ibkr::Session& session, std::string& pending, std::size_t read, Clock::time_point now,
             L2Book& book) {
    for (std::size_t at = 0; at < pending.size(); at += read) {
        session.receive(std::string_view(pending).substr(at, read), now);
    }
    pending.clear();
    std::uint64_t count = book.update_count();
    for (auto& event : session.take_events()) {
        auto* depth = std::get_if<ibkr::DepthRecords>(&event);
        if (depth == nullptr) {
            continue;
        }
        for (auto& record : depth->records) {
            if (auto* update = std::get_if<DepthUpdate>(&record)) {
                book.apply_update(std::move(*update));
                CHECK(book.update_count() == ++count);
            } else {
                book.reset();
                CHECK(book.bids().empty() && book.asks().empty());
            }
        }
    }
    (void)session.take_frames();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    const std::size_t read = 1 + script.byte() % 128;
    // A bound small enough for a script to reach, so that full sides are explored as well.
    const std::size_t max_rows = 1 + script.byte() % 64;
    const Clock::time_point now{};

    ibkr::Session session(7, now);
    std::string pending =
        ibkr::encode(ibkr::HandshakeReply{kServerVersion, "20250114 09:30:00 EST"}) +
        ibkr::encode(ibkr::NextValidId{1});
    L2Book book("ABAT", max_rows);
    MetricsTracker metrics;
    deliver(session, pending, read, now, book);
    const auto depth = session.request_depth(ibkr::stock_contract("ABAT"), 20, "ABAT");
    CHECK(depth.ok());
    const auto req = depth.value();

    while (!script.done()) {
        const std::uint8_t step = script.byte();
        switch (step % 16) {
            case 12: {  // a change without market maker
                const std::uint8_t how = script.byte();
                pending += ibkr::encode(ibkr::MarketDepth{req, position_of(script.byte()), how % 3,
                                                          (how >> 2) & 1, price_of(script.byte()),
                                                          size_of(script.byte(), script.byte())});
                break;
            }
            case 13:  // the gateway resets its table
                pending += ibkr::encode(
                    ibkr::ErrorMessage{req, 317, "Market depth data has been RESET.", {}, 0},
                    kServerVersion);
                break;
            case 14:  // anything at all
                pending += script.bytes(script.byte());
                break;
            case 15:
                deliver(session, pending, read, now, book);
                emit(book, metrics);
                break;
            default: {
                const std::uint8_t how = script.byte();
                pending += ibkr::encode(ibkr::MarketDepthL2{
                    req, position_of(script.byte()), kMakers[how >> 5], how % 3, (how >> 2) & 1,
                    price_of(script.byte()), size_of(script.byte(), script.byte()), true});
                break;
            }
        }
    }
    deliver(session, pending, read, now, book);
    emit(book, metrics);
    return 0;
}
