/*
 * Checks the wire format from the bytes upwards: single fields, numbers as text, the handshake,
 * Unicode escapes, framing, whole messages and bad input. Bytes go into a FrameDecoder, which
 * yields payloads without their length prefix; a payload then goes to a FieldReader or to the
 * message decoders. The encoders return complete frames, so the tests cut off the first four bytes
 * before decoding a message. Fields end in NUL, which is why expected bytes are std::string
 * literals with the s suffix: a plain literal would end at its first NUL.
 */
#include "ibkr/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ibkr/messages.hpp"

namespace tavrin::ibkr {
namespace {

using namespace std::string_literals;

// Builds a frame by hand, without the encoder, so that the decoder is tested against bytes of
// known layout and can be given broken payloads. The prefix is the payload's length, most
// significant byte first, and does not count its own four bytes: 300 bytes give 00 00 01 2C.
std::string frame_of(std::string payload) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    // The cast keeps only the lowest eight bits, so each shift picks out one byte.
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + payload;
}

// Takes every complete frame the decoder has now. Each payload is copied into a string, as the
// view owns nothing. The loop ends on an error just as it does when bytes run out, so callers must
// compare the result with what they expect.
std::vector<std::string> drain(FrameDecoder& decoder) {
    std::vector<std::string> out;
    std::string_view payload;
    while (decoder.next(payload) == FrameDecoder::Status::frame) out.emplace_back(payload);
    return out;
}

TEST(FieldReader, ReadsTheGatewaysNumberForms) {
    struct Case {
        std::string text;
        double real;
    };
    // For a plain real an empty field is zero and the largest double is an ordinary value. The
    // same two texts mean "unset" to decimal(), tested next.
    const std::vector<Case> cases = {
        {"", 0.0},
        {"1.23", 1.23},
        {"-1", -1.0},
        {"1.0E-4", 1e-4},
        {"1e30", 1e30},
        {"1.7976931348623157E308", std::numeric_limits<double>::max()},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        const std::string payload = c.text + '\0';
        FieldReader r(payload);
        EXPECT_EQ(r.real("price"), c.real) << c.text;
        EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
        // The reader must have used the terminating NUL as well as the text.
        EXPECT_TRUE(r.at_end());
    }
}

TEST(FieldReader, DecimalSizesTreatEmptyAndUnsetLiteralsAsUnset) {
    for (const std::string& unset :
         {""s, "2147483647"s, "9223372036854775807"s, "1.7976931348623157E308"s}) {
        const std::string payload = unset + '\0';
        FieldReader r(payload);
        // Unset is reported as NaN, which equals nothing, itself included, so it has to be tested
        // with isnan.
        EXPECT_TRUE(std::isnan(r.decimal("size"))) << unset;
        EXPECT_TRUE(r.ok());
    }
    // One literal per field, because an octal escape takes up to three digits: written together,
    // "\0100" would be the character \010 followed by a zero. Escapes are resolved before adjacent
    // literals are joined, so the split prevents that.
    const std::string payload =
        "0.5\0"
        "100\0"
        "1e3\0"s;
    FieldReader r(payload);
    EXPECT_EQ(r.decimal("a"), 0.5);
    EXPECT_EQ(r.decimal("b"), 100.0);
    EXPECT_EQ(r.decimal("c"), 1000.0);
    EXPECT_TRUE(r.ok());
}

TEST(FieldReader, IntegersAndBooleans) {
    const std::string payload =
        "-1\0"
        "\0"
        "2\0"
        "0\0"
        "9223372036854775807\0"s;
    FieldReader r(payload);
    EXPECT_EQ(r.int32("id"), -1);
    // An empty integer field reads as 0 and is not an error.
    EXPECT_EQ(r.int32("unset"), 0);
    EXPECT_TRUE(r.boolean("flag"));  // any non-zero value is true
    EXPECT_FALSE(r.boolean("flag"));
    EXPECT_EQ(r.int64("big"), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(r.ok());
}

TEST(FieldReader, FirstErrorSticksAndNamesTheField) {
    const std::string payload =
        "13\0"
        "x1\0"
        "5\0"s;
    FieldReader r(payload);
    // Reading this field moves the reader on to index 1. Fields are counted from zero, which is
    // why the error names position as field 1.
    r.int32("msgId");
    EXPECT_EQ(r.int32("position"), 0);
    // The third field is a good "5", yet the result is 0: after the first error nothing more is
    // parsed, and that error's text stays.
    EXPECT_EQ(r.int32("later"), 0);  // reads after an error yield defaults
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Field 1 (position) is not a 32-bit integer: 'x1'");
}

TEST(FrameBuilder, FormatsNumbersAsTheGatewayReadsThem) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0.0, "0"},
        {1.23, "1.23"},
        {1.245, "1.245"},
        {0.0001, "0.0001"},
        {100.0, "100"},
        {-2.5, "-2.5"},
        {1e30, "1e+30"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text);
        // NaN is written as an empty text, for which std::stod would throw. The finite values must
        // come back exactly, with no digit lost.
        if (!std::isnan(c.value) && !std::isinf(c.value)) {
            EXPECT_EQ(std::stod(c.text), c.value);
        }
    }
    // The unset optional becomes an empty field, a lone NUL, and -1 takes three bytes with its
    // NUL. Together that makes the length of 4 in the prefix.
    EXPECT_EQ(FrameBuilder().add(std::optional<double>{}).add(std::int32_t{-1}).finish(),
              "\0\0\0\x04\0-1\0"s);
}

TEST(Handshake, EncodesAndParsesTheVersionRange) {
    // The prefix "API" and its NUL come before the length and are not counted in it: "v176..193"
    // has 9 characters. A range with equal ends is written as one version, here with length 4.
    EXPECT_EQ(encode_handshake({176, 193, {}}), "API\0\0\0\0\x09v176..193"s);
    EXPECT_EQ(encode_handshake({100, 100, {}}), "API\0\0\0\0\x04v100"s);

    struct Case {
        const char* text;
        bool ok;
        VersionRange range;
    };
    // The rejected texts lack the v, have the range reversed, lack the lower bound, are not a
    // number, or are empty. A single version gives a range with both ends equal, and what follows
    // the space is kept as the options.
    const std::vector<Case> cases = {
        {"v176..193", true, {176, 193, ""}},
        {"v100", true, {100, 100, ""}},
        {"v100..193 +PACEAPI", true, {100, 193, "+PACEAPI"}},
        {"176..193", false, {}},
        {"v193..176", false, {}},
        {"v..193", false, {}},
        {"vabc", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_version_range(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text;
        // value() is read only when parsing succeeded, so a wrong outcome is reported by the check
        // above and the loop goes on to the next case.
        if (c.ok && parsed.ok()) {
            EXPECT_EQ(parsed.value(), c.range) << c.text;
        }
    }
}

TEST(Unicode, EscapesRoundTripAndMalformedEscapesAreKept) {
    // Hex digits are accepted in either case. The raw string keeps the compiler from resolving the
    // escapes itself.
    EXPECT_EQ(unescape_unicode(R"(Soci\u00e9t\u00e9 G\u00E9n\u00e9rale)"), "Société Générale");
    // The two halves make one character: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in
    // UTF-8.
    EXPECT_EQ(unescape_unicode(R"(\ud83d\ude00)"), "\xF0\x9F\x98\x80");  // surrogate pair
    // Too few digits, digits that are not hex and a backslash at the very end: each is left as it
    // stands, and none may read past the end of the text.
    EXPECT_EQ(unescape_unicode(R"(a\u12 \uZZZZ \)"), R"(a\u12 \uZZZZ \)");
    // Half a pair has no UTF-8 form, so U+FFFD takes its place, and the character after it is not
    // swallowed.
    EXPECT_EQ(unescape_unicode(R"(\ud83d!)"), "\xEF\xBF\xBD!");  // lone surrogate
    for (const std::string& text :
         {"Société Générale"s, "東京"s, "\xF0\x9F\x98\x80 x"s, "plain"s}) {
        const std::string escaped = escape_unicode(text);
        EXPECT_TRUE(is_printable_ascii(escaped)) << escaped;
        EXPECT_EQ(unescape_unicode(escaped), text);
    }
    EXPECT_EQ(escape_unicode("caf\xE9"), R"(caf\u00e9)");      // Latin-1 byte, not UTF-8
    // Decoded carelessly, C1 A5 would give (1 << 6) | 0x25 = 0x65, the letter e. It has to be
    // refused, and each byte escaped for itself.
    EXPECT_EQ(escape_unicode("\xC1\xA5"), R"(\u00c1\u00a5)");  // an overlong 'e' is not UTF-8
}

// Every way a stream can be cut must give the same frames: reads end anywhere.
TEST(FrameDecoder, SplitAtEveryBytePositionGivesTheSameFrames) {
    // The encoded messages lose their prefix here and get it back from frame_of below, so the same
    // list serves as input and as the expected result.
    const std::vector<std::string> payloads = {
        "193\0"
        "20250114 09:30:00 China Standard Time\0"s,
        encode(MarketDepthL2{2001, 0, "IEX", 0, 1, 1.23, 500, true}).substr(4),
        encode(TickByTickLast{3001, 2, 1736866200, 1.23, 100, 0, "NASDAQ", ""}).substr(4),
        "1\0"s,
        encode(ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", "", 0}, 193)
            .substr(4),
    };
    std::string stream;
    for (const auto& p : payloads) stream += frame_of(p);

    // Both ends are included, so the decoder is also fed an empty piece first or last.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameDecoder decoder;
        decoder.feed(std::string_view(stream).substr(0, cut));
        // Draining between the two pieces makes the decoder report that it needs more while it
        // holds part of a prefix or of a body, and then carry on from there.
        auto got = drain(decoder);
        decoder.feed(std::string_view(stream).substr(cut));
        for (auto& p : drain(decoder)) got.push_back(std::move(p));
        ASSERT_EQ(got, payloads) << "cut at " << cut;
        // No byte may stay behind once the last frame has been taken.
        EXPECT_EQ(decoder.buffered(), 0u);
    }

    // A single cut splits at most one frame. Byte by byte, every prefix and every body is spread
    // over many feeds, with a drain after each.
    FrameDecoder bytewise;
    std::vector<std::string> got;
    for (char c : stream) {
        bytewise.feed(std::string_view(&c, 1));
        for (auto& p : drain(bytewise)) got.push_back(std::move(p));
    }
    EXPECT_EQ(got, payloads);
}

TEST(FrameDecoder, GatewaySideExpectsTheApiPrefixFirst) {
    // The cuts also fall inside the API prefix, and at the border between the handshake and the
    // first ordinary frame.
    const std::string stream = encode_handshake({176, 193, {}}) + encode(StartApi{7, {}});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // With true the decoder first expects the API prefix, as the side that accepts connections
        // does; the default expects frames from the first byte.
        FrameDecoder decoder(true);
        decoder.feed(std::string_view(stream).substr(0, cut));
        auto got = drain(decoder);
        decoder.feed(std::string_view(stream).substr(cut));
        for (auto& p : drain(decoder)) got.push_back(std::move(p));
        ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
        // The prefix is used up by the decoder, and the version text arrives as an ordinary
        // payload.
        EXPECT_EQ(got[0], "v176..193");
        // The client id 7 is the third field. The empty options are still written, as a last field
        // holding only its NUL.
        EXPECT_EQ(got[1],
                  "71\0"
                  "2\0"
                  "7\0"
                  "\0"s);
    }
    FrameDecoder wrong(true);
    // The first four bytes already differ from the prefix, so the decoder fails instead of reading
    // them as a length.
    wrong.feed("GET / HTTP/1.1\r\n");
    std::string_view payload;
    EXPECT_EQ(wrong.next(payload), FrameDecoder::Status::error);
    EXPECT_EQ(wrong.error(), "The connection did not start with the API prefix");
}

// Every kind of bad input and what becomes of it: a framing error (the connection is closed),
// a message error (also closed: the stream can no longer be trusted), waiting for more bytes,
// or a message that is skipped.
// Each message's layout is one field list read by both directions, so every field set on a
// message must come back from its own frame, at each server version whose layout differs. The
// vectors prove the bytes; this proves that no field is written and not read, or the reverse.
ContractDetails every_contract_field(int version) {
    // Fields that the layout of the given version does not carry must stay at their defaults: they
    // would be lost on the wire, and the comparison after decoding would fail. A new field needs a
    // value here, and a version check if older layouts lack it.
    ContractDetails m;
    m.req_id = 1001;
    m.symbol = "QQQF";
    m.sec_type = "FUND";
    m.last_trade_date_or_contract_month = "20260320";
    m.strike = 101.5;
    m.right = "C";
    m.exchange = "SMART";
    m.currency = "USD";
    m.local_symbol = "QQQF";
    m.market_name = "QQQF";
    m.trading_class = "QQQF";
    m.con_id = 756733;
    m.min_tick = 0.01;
    m.multiplier = "100";
    m.order_types = "ACTIVETIM,ADJUST";
    m.valid_exchanges = "SMART,ARCA";
    m.price_magnifier = 1;
    m.under_con_id = 42;
    m.long_name = "Société Générale \xF0\x9F\x93\x88";  // escaped on the wire, a surrogate pair
    m.primary_exchange = "ARCA";
    m.contract_month = "202603";
    m.industry = "Funds";
    m.category = "Equity";
    m.subcategory = "Index";
    m.time_zone_id = "US/Eastern";
    m.trading_hours = "20250114:0400-20250114:2000";
    m.liquid_hours = "20250114:0930-20250114:1600";
    m.ev_rule = "rule";
    m.ev_multiplier = "1.5";
    // Two entries, so that the count written before the list and the order of the pairs are both
    // tested.
    m.sec_id_list = {{"ISIN", "US0000000001"}, {"CUSIP", "000000001"}};
    m.agg_group = 4;
    m.under_symbol = "QQQ";
    m.under_sec_type = "STK";
    m.market_rule_ids = "26,26";
    m.real_expiration_date = "20260320";
    m.stock_type = "ETF";
    m.min_size = 0.0001;
    m.size_increment = 0.0001;
    m.suggested_size_increment = 100;
    if (version >= server_version::last_trade_date) {
        m.last_trade_date = "20260320";
    }
    if (version >= server_version::fund_data_fields) {
        // The values f0 to f16 all differ, so two fields read in the wrong order show up in the
        // comparison.
        for (int i = 0; i < 17; ++i) {
            m.fund_fields.push_back(fmt::format("f{}", i));
        }
    }
    if (version >= server_version::ineligibility_reasons) {
        m.ineligibility_reasons = {{"1", "Not for retail"}, {"2", "No permission"}};
    }
    return m;
}

TEST(Layouts, EveryMessageReadsBackEveryFieldItWrites) {
    Contract contract = stock_contract("BRK B");
    contract.con_id = 72063691;
    contract.strike = 12.5;
    contract.last_trade_date_or_contract_month = "202603";
    contract.right = "P";
    contract.multiplier = "100";
    contract.primary_exchange = "NYSE";
    contract.local_symbol = "BRK B";
    contract.trading_class = "BRK";
    // Client messages are encoded and decoded without a version; only the server's messages are
    // run through the list of versions below.
    const std::vector<ClientMessage> requests = {
        StartApi{7, "+PACEAPI"},
        ReqContractDetails{11, contract, true, "ISIN", "US0846707026", "issuer"},
        ReqMktDepth{12, contract, 20, true, ""},
        CancelMktDepth{12, true},
        ReqTickByTickData{13, contract, "AllLast", 5, true},
        CancelTickByTickData{13},
    };
    for (const auto& request : requests) {
        // The index is the position of the type in the variant, which tells which message failed.
        SCOPED_TRACE(request.index());
        auto decoded = decode_client_message(encode(request).substr(4));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded.value(), request);
    }
    // Among these are versions on both sides of the thresholds that change a layout, so a field
    // tied to the wrong version fails on one side.
    for (const int version : {176, 179, 182, 186, 193, 194, 200}) {
        SCOPED_TRACE(version);
        // Built anew for each version, since the error's time and the contract's later fields
        // exist only from certain versions on. The next valid id, 1 + 2^40, does not fit in 32
        // bits, so a reader that narrows it is caught.
        const std::vector<ServerMessage> messages = {
            ManagedAccounts{"DU1234567,DU7654321"},
            NextValidId{1 + (std::int64_t{1} << 40)},
            ErrorMessage{2001, 10092, "Déjà vu \xF0\x9F\x98\x80", "{\"reason\":1}",
                         version >= server_version::error_time ? 1736866200123 : 0},
            every_contract_field(version),
            ContractDataEnd{1001},
            MarketDepth{2001, 3, 1, 0, 123.45, 300},
            MarketDepthL2{2001, 4, "ARCA", 2, 1, 1e-8, 0.5, true},
            TickByTickLast{3001, 1, 1736866200, 99.99, 1234567, 3, "NYSE", "T I"},
        };
        for (const auto& message : messages) {
            SCOPED_TRACE(message.index());
            // Encoder and decoder get the same version, as a connection does after the handshake.
            // With different ones the field lists would no longer line up.
            auto decoded = decode_server_message(encode(message, version).substr(4), version);
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_EQ(decoded.value(), message);
        }
    }
}

TEST(MalformedInput, EachHasItsOutcome) {
    // The first two differ in where the fault is found: in the length, before there is a payload,
    // or in the fields of a frame that was cut out correctly.
    enum class Outcome { framing_error, message_error, need_more, skipped };
    struct Case {
        const char* what;
        std::string bytes;
        Outcome outcome;
        std::string error;  // substring of the error text
    };
    // The largest length allowed is 0xFFFFFF; 16777216 is one more, and FF FF FF FF is read as
    // unsigned. The truncated frame has its prefix and 5 of 10 payload bytes. In "missing fields"
    // the indices 0 to 7 are there, so 8 is the first missing. The huge count must fail at the
    // first absent entry, without making room for two thousand million.
    const std::vector<Case> cases = {
        {"length 0", "\0\0\0\0"s, Outcome::framing_error, "Bad message length 0"},
        {"negative length", "\xFF\xFF\xFF\xFF"s, Outcome::framing_error,
         "Bad message length 4294967295"},
        {"length above 0xFFFFFF", "\x01\0\0\0"s, Outcome::framing_error,
         "Bad message length 16777216"},
        {"maximum length, body not yet there",
         "\0\xFF\xFF\xFF"s
         "12\0"s,
         Outcome::need_more, ""},
        {"truncated frame",
         frame_of("12\0"
                  "1\0"
                  "2001\0"s)
             .substr(0, 9),
         Outcome::need_more, ""},
        {"non-numeric position",
         frame_of("13\0"
                  "1\0"
                  "2001\0"
                  "x\0"
                  "IEX\0"
                  "0\0"
                  "1\0"
                  "1.23\0"
                  "500\0"
                  "1\0"s),
         Outcome::message_error, "Field 3 (position) is not a 32-bit integer: 'x'"},
        {"non-numeric price",
         frame_of("12\0"
                  "1\0"
                  "2001\0"
                  "0\0"
                  "0\0"
                  "1\0"
                  "1,23\0"
                  "100\0"s),
         Outcome::message_error, "Field 6 (price) is not a number: '1,23'"},
        {"non-numeric size",
         frame_of("99\0"
                  "3001\0"
                  "2\0"
                  "1736866200\0"
                  "1.23\0"
                  "lots\0"
                  "0\0"
                  "IEX\0"
                  "\0"s),
         Outcome::message_error, "(size) is not a decimal number"},
        {"position beyond 32 bits",
         frame_of("12\0"
                  "1\0"
                  "2001\0"
                  "4294967296\0"
                  "0\0"
                  "1\0"
                  "1\0"
                  "1\0"s),
         Outcome::message_error, "(position) is not a 32-bit integer"},
        {"missing fields",
         frame_of("13\0"
                  "1\0"
                  "2001\0"
                  "0\0"
                  "IEX\0"
                  "0\0"
                  "1\0"
                  "1.23\0"s),
         Outcome::message_error, "Field 8 (size) is missing"},
        {"last field without NUL",
         frame_of("52\0"
                  "1\0"
                  "1001"s),
         Outcome::message_error, "Field 2 (reqId) is missing"},
        {"non-numeric message id", frame_of("abc\0"s), Outcome::message_error,
         "(msgId) is not a 32-bit integer"},
        {"huge list count without entries",
         frame_of("10\0"
                  "1001\0"
                  "ABAT\0"
                  "STK\0"s +
                  std::string(27, '\0') + "2147483647\0"s),
         Outcome::message_error, "is missing"},
        {"unknown message id",
         frame_of("49\0"
                  "1\0"
                  "anything\0"s),
         Outcome::skipped, ""},
        {"tick type not requested (bid/ask)",
         frame_of("99\0"
                  "3001\0"
                  "3\0"
                  "1736866200\0"
                  "1\0"
                  "2\0"
                  "3\0"
                  "4\0"
                  "0\0"s),
         Outcome::skipped, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameDecoder decoder;
        decoder.feed(c.bytes);
        std::string_view payload;
        const auto status = decoder.next(payload);
        switch (c.outcome) {
            case Outcome::framing_error:
                ASSERT_EQ(status, FrameDecoder::Status::error);
                EXPECT_NE(decoder.error().find(c.error), std::string::npos) << decoder.error();
                // A framing error is final: without a valid length there is no way to tell where
                // the next frame begins.
                EXPECT_EQ(decoder.next(payload), FrameDecoder::Status::error);  // stays failed
                break;
            case Outcome::need_more:
                EXPECT_EQ(status, FrameDecoder::Status::need_more);
                // The maximum-length case promises 16777215 bytes but has delivered 7, and only
                // those that arrived may be held.
                EXPECT_LT(decoder.buffered(), 64u);  // nothing allocated for the promised length
                break;
            case Outcome::message_error: {
                // The length was right, so the decoder hands out the frame; the fault shows only
                // when its fields are read.
                ASSERT_EQ(status, FrameDecoder::Status::frame);
                // The payload is a view, so the decoder it came from has to outlive this call.
                auto decoded = decode_server_message(payload, 193);
                ASSERT_FALSE(decoded.ok());
                EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
                break;
            }
            case Outcome::skipped: {
                ASSERT_EQ(status, FrameDecoder::Status::frame);
                auto decoded = decode_server_message(payload, 193);
                ASSERT_TRUE(decoded.ok()) << decoded.error();
                // Decoding succeeds with a placeholder type, so a caller can tell a message it
                // doesn't know from a broken one and go on with the next frame.
                EXPECT_TRUE(std::holds_alternative<UnknownServerMessage>(decoded.value()));
                break;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::ibkr
