/*
 * Checks parse_args by comparing whole Args values. An accepted line is paired with a default Args
 * changed just in the fields that line should set, so the comparison also covers fields that
 * should have stayed alone. A rejected line must give exactly Args{}, the same value an empty line
 * gives. The last test does the same for the argc/argv form.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// The callable has to take Args by reference; one taking it by value would change a copy and leave
// the expected value at its defaults.
Args with(auto change) {
    Args a;
    change(a);
    return a;
}

struct ArgsCase {
    std::vector<std::string> line;
    Args expected;
};

TEST(ParseArgs, AcceptsWellFormedLines) {
    const Args defaults;
    const std::vector<ArgsCase> cases = {
        {{}, defaults},
        {{"abat"}, with([](Args& a) { a.symbol = "abat"; })},
        {{"  abat "}, with([](Args& a) { a.symbol = "  abat "; })},  // trimming is the caller's
        {{"--host", "10.0.0.5", "--port", "4002"}, with([](Args& a) {
             a.host = "10.0.0.5";
             a.port = 4002;
         })},
        {{"--host=gw.local", "--port=0"}, with([](Args& a) {
             a.host = "gw.local";
             // Zero is inside the accepted port range, and 65535 below is its top; the failing
             // lines hold -1 and 65536, one step outside.
             a.port = 0;
         })},
        {{"--port", "65535"}, with([](Args& a) { a.port = 65535; })},
        {{"--port", "+80"}, with([](Args& a) { a.port = 80; })},
        {{"--port", "010"}, with([](Args& a) { a.port = 10; })},  // decimal, never octal
        {{"--client-id", "-2147483648"}, with([](Args& a) { a.client_id = INT32_MIN; })},
        {{"--client-id=2147483647"}, with([](Args& a) { a.client_id = INT32_MAX; })},
        {{"--ibkr-rows", "-5"}, with([](Args& a) { a.ibkr_rows = -5; })},
        {{"--depth", "0"}, with([](Args& a) { a.depth = 0; })},
        {{"--depth", "+12"}, with([](Args& a) { a.depth = 12; })},
        {{"--depth=18446744073709551615"}, with([](Args& a) { a.depth = UINT64_MAX; })},
        {{"--host="}, with([](Args& a) { a.host = ""; })},
        {{"--host=a=b"}, with([](Args& a) { a.host = "a=b"; })},
        {{"--", "--weird"}, with([](Args& a) { a.symbol = "--weird"; })},
        {{"ABAT", "--depth", "3", "--ibkr-rows", "20", "--client-id", "7"}, with([](Args& a) {
             a.symbol = "ABAT";
             a.depth = 3;
             a.ibkr_rows = 20;
             a.client_id = 7;
         })},
        {{"--depth", "3", "ABAT"}, with([](Args& a) {
             // The bare symbol may follow the options as well as precede them.
             a.symbol = "ABAT";
             a.depth = 3;
         })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_args(c.line), c.expected) << ::testing::PrintToString(c.line);
    }
}

TEST(ParseArgs, AnyFailureVoidsTheWholeLine) {
    // Several lines start with valid options, such as --depth 12 before --bogus, so keeping what
    // was read before the error would differ from Args{}.
    const std::vector<std::vector<std::string>> lines = {
        {"--depth", "12", "--port", "4002", "--bogus"},
        {"ABAT", "--help"},
        {"-h"},
        {"--help=1"},
        {"--port", "70000"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "0x10"},
        {"--port", " 80"},
        {"--port", ""},
        {"--port"},
        {"--port="},
        {"--client-id", "2147483648"},
        {"--client-id", "-2147483649"},
        {"--ibkr-rows", "1.5"},
        {"--depth", "-1"},
        {"--depth", "-0"},
        {"--depth", "18446744073709551616"},
        {"--depth", "1e3"},
        {"--depth", "+"},
        {"--depth", "++1"},
        {"ABAT", "MSFT"},
        {"-p", "4002"},
        {"--host", "--port", "4002"},  // the host's value is missing, not "--port"
        {"--port", "4002", "--port", "4003"},
        {"--Port", "4002"},
        {"--hos", "x"},
    };
    for (const auto& line : lines) {
        EXPECT_EQ(parse_args(line), Args{}) << ::testing::PrintToString(line);
    }
}

TEST(ParseArgs, ArgvFormSkipsTheProgramName) {
    const char* argv[] = {"tavrin", "abat", "--depth=9"};
    // The count includes the program name, so two arguments are left to parse.
    const Args parsed = parse_args(3, argv);
    EXPECT_EQ(parsed.symbol, "abat");
    EXPECT_EQ(parsed.depth, 9u);
    EXPECT_EQ(parsed.host, "127.0.0.1");
    // With a zero count the array is null, so the count must be looked at before the first entry
    // is skipped.
    EXPECT_EQ(parse_args(0, nullptr), Args{});
}

}  // namespace
}  // namespace tavrin
