/*
 * Turns the date-time texts of a history request into Unix seconds, picks the past trades that
 * answer it, and decides whether the request comes too soon after earlier ones. The parser's
 * results have the form of the selection's bounds, where no value means that the bound was not
 * given. Both are plain functions of their arguments. Only the pacing keeps state, a queue of the
 * requests it let through, oldest first, so its calls must come with times that do not go
 * backwards.
 */
#include "history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tavrin::sim {

namespace ib = tavrin::ibkr;

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The year is counted from 1 March, which puts the leap day last, so January and February
    // belong to the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t n, std::int64_t& out) {
    if (at + n > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

ib::HistoricalTickLast tick_of(const TradePrint& t) {
    return ib::HistoricalTickLast{
        t.time, 0, price_of(t.price_ticks), static_cast<double>(t.size), std::string(t.exchange),
        ""};
}

}  // namespace

Result<std::optional<std::int64_t>> parse_request_time(std::string_view text) {
    if (text.empty()) {
        return std::optional<std::int64_t>{};
    }
    std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const bool shape = text.size() >= 17 && (text[8] == '-' || text[8] == ' ') && text[11] == ':' &&
                       text[14] == ':' && digits(text, 0, 4, y) && digits(text, 4, 2, mo) &&
                       digits(text, 6, 2, d) && digits(text, 9, 2, h) && digits(text, 12, 2, mi) &&
                       digits(text, 15, 2, s);
    if (!shape || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) {
        return make_error(fmt::format("cannot read the date-time '{}'", text));
    }
    const auto rest = text.substr(17);
    // After '-' nothing may follow the 17 characters; after a space the zone must, in upper or
    // lower case. "20240102 10:00:00" alone is refused rather than taken as UTC.
    if (text[8] == '-' ? !rest.empty() : !(upper(rest) == " UTC" || upper(rest) == " GMT")) {
        return make_error(
            fmt::format("the date-time '{}' is not in UTC (yyyymmdd-hh:mm:ss)", text));
    }
    return std::optional<std::int64_t>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
}

std::vector<ib::HistoricalTickLast> select_trades(const std::deque<TradePrint>& history,
                                                  std::optional<std::int64_t> start,
                                                  std::optional<std::int64_t> end,
                                                  std::int32_t count, std::int64_t now) {
    std::vector<ib::HistoricalTickLast> out;
    if (count <= 0) {
        return out;
    }
    const auto n = static_cast<std::size_t>(count);
    if (end) {
        const std::int64_t until = std::min(*end, now);
        // Newest first, then the rest of the earliest second taken.
        auto it = std::find_if(history.rbegin(), history.rend(),
                               [&](const TradePrint& t) { return t.time <= until; });
        for (; it != history.rend(); ++it) {
            // The count stops the walk only where the second changes: with count 2, end 11 and
            // trades at 10, 11, 11 and 11, all three of second 11 are returned. n is at least 1,
            // so out.back() exists when it is read.
            if (out.size() >= n && it->time != out.back().time) {
                break;
            }
            out.push_back(tick_of(*it));
        }
        std::reverse(out.begin(), out.end());
        return out;
    }
    // With neither bound given, only trades of the second `now` match.
    const std::int64_t from = start.value_or(now);
    for (const auto& t : history) {
        if (t.time < from || t.time > now) {
            continue;
        }
        if (out.size() >= n && t.time != out.back().time) {
            break;
        }
        out.push_back(tick_of(t));
    }
    return out;
}

bool HistoryPacing::admit(const ib::ReqHistoricalTicks& r, Clock::time_point now) {
    using std::chrono::seconds;
    // After this the queue's length is the number of requests admitted in the last 10 minutes,
    // which the limit of 60 below relies on.
    while (!asked_.empty() && now - asked_.front().at >= std::chrono::minutes(10)) {
        asked_.pop_front();
    }
    const auto& c = r.contract;
    std::string same = fmt::format("{}|{}|{}|{}|{}", c.symbol, c.sec_type, c.exchange, c.currency,
                                   upper(r.what_to_show));
    std::string identical =
        fmt::format("{}|{}|{}|{}|{}|{}", same, r.start_date_time, r.end_date_time,
                    r.number_of_ticks, r.use_rth, r.ignore_size);
    int recent_same = 0;
    for (const auto& a : asked_) {
        if (a.identical == identical && now - a.at < seconds(15)) {
            return false;
        }
        if (a.same_contract == same && now - a.at < seconds(2)) {
            ++recent_same;
        }
    }
    if (recent_same >= 5 || asked_.size() >= 60) {
        return false;
    }
    // A refused request is not queued, so retrying too early does not lengthen the wait.
    asked_.push_back({now, std::move(same), std::move(identical)});
    return true;
}

}  // namespace tavrin::sim
