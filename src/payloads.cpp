#include "payloads.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

// The records are written straight into one string rather than through a JSON tree: a
// "depth-update" is built ten times a second with hundreds of members, and a tree costs an
// allocation per member. Number forms are our own as well (shortest round-trip with "12.0" and
// compact exponents such as "1e-7", which the library writes differently); strings go through
// the library's escaper so that gateway texts that are not valid UTF-8 cannot break the page's
// parser.

namespace tavrin {

namespace {

class Writer {
public:
    explicit Writer(std::string& out)
        : out_(out),
          strings_(nlohmann::detail::output_adapter<char>(out), ' ',
                   nlohmann::json::error_handler_t::replace) {}

    void raw(std::string_view text) { out_ += text; }
    void raw(char c) { out_ += c; }

    void key(std::string_view name, bool first = false) {
        if (!first) out_ += ',';
        out_ += '"';
        out_ += name;  // member names are ours and need no escaping
        out_ += "\":";
    }

    void string(const std::string& text) {
        // The scratch value keeps its capacity, so handing a text to the escaper copies bytes
        // but allocates nothing once it has grown.
        scratch_.get_ref<std::string&>() = text;
        strings_.dump(scratch_, false, false, 0);
    }

    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void null() { out_ += "null"; }

    template <class Int>
    void integer(Int value) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }

    void number(double value) {
        if (!std::isfinite(value)) {
            null();
            return;
        }
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
        const auto e = text.find('e');
        if (e == std::string_view::npos) {
            out_ += text;
            if (text.find('.') == std::string_view::npos) out_ += ".0";
            return;
        }
        // "1e-07" -> "1e-7", "1e+300" -> "1e300"
        out_ += text.substr(0, e + 1);
        std::string_view exponent = text.substr(e + 1);
        if (exponent.front() == '+') {
            exponent.remove_prefix(1);
        } else if (exponent.front() == '-') {
            out_ += '-';
            exponent.remove_prefix(1);
        }
        while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
        out_ += exponent;
    }

    void number(const std::optional<double>& value) {
        if (value) number(*value);
        else null();
    }

    void optional_string(const std::optional<std::string>& value) {
        if (value) string(*value);
        else null();
    }

private:
    std::string& out_;
    nlohmann::detail::serializer<nlohmann::json> strings_;
    nlohmann::json scratch_ = std::string();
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
    w.raw('{');
    w.key("price", true);
    w.number(level.price);
    w.key("total_size");
    w.integer(level.total_size);
    w.key("exchanges");
    w.raw('[');
    bool first = true;
    for (const auto& [name, size] : level.exchanges) {
        if (!first) w.raw(',');
        first = false;
        w.raw('[');
        w.string(name);
        w.raw(',');
        w.integer(size);
        w.raw(']');
    }
    w.raw("]}");
}

void write_levels(Writer& w, const std::vector<AggregatedLevel>& levels) {
    w.raw('[');
    bool first = true;
    for (const auto& level : levels) {
        if (!first) w.raw(',');
        first = false;
        write(w, level);
    }
    w.raw(']');
}

template <class Payload>
std::string serialise(const Payload& payload, std::size_t reserve = 128) {
    std::string out;
    out.reserve(reserve);
    Writer w(out);
    write(w, payload);
    return out;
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
    if (p.company_info) write(w, *p.company_info);
    else w.null();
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

}  // namespace

std::string to_json(const CompanyInfoPayload& p) { return serialise(p); }
std::string to_json(const StatePayload& p) { return serialise(p); }
std::string to_json(const ConnectionStatusPayload& p) { return serialise(p); }
std::string to_json(const AggregatedLevel& p) { return serialise(p); }
std::string to_json(const DepthUpdatePayload& p) {
    return serialise(p, 256 + 64 * (p.bids.size() + p.asks.size()));
}
std::string to_json(const ibkr::TradeUpdate& p) { return serialise(p); }

}  // namespace tavrin
