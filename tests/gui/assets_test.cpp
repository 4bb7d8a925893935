// Serving the embedded page: path handling, fallbacks, MIME types, the policy header and the
// Brotli round trip of the real embedded files.
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embedded.hpp"

namespace tavrin::gui {
namespace {

// Reads in binary mode so the comparison is byte for byte. A file that cannot be opened gives an
// empty string and no error, so a wrong directory shows up as a body mismatch in the test.
std::string read_source(const std::string& name) {
    std::ifstream in(std::string(QUILLMARK_PAGE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EmbeddedPageDecompressesToTheSourceFiles) {
    // The exact count makes a file added to the page or lost from it fail here, even if the three
    // names below are still found.
    ASSERT_EQ(page_assets().size(), 3u);
    for (const char* name : {"index.html", "main.js", "styles.css"}) {
        const EmbeddedFile* file = find_embedded(page_assets(), name);
        ASSERT_NE(file, nullptr) << name;
        // A compressed size below the raw size shows that the table holds packed bytes and that
        // its two sizes are not swapped.
        EXPECT_LT(file->compressed_size, file->size) << name;
        auto body = decompress(*file);
        ASSERT_TRUE(body.ok()) << name;
        EXPECT_EQ(body.value(), read_source(name)) << name;
    }
}

TEST(Assets, RequestPathsAndFallbacks) {
    struct Case {
        const char* path;
        const char* served;
        const char* mime;
    };
    // The type follows the file served, not the path asked for: "/nothing/here.png" falls back to
    // the index page and so is text/html. A query is not cut off, so "/main.js?x" matches no key
    // and falls back too.
    const Case cases[] = {
        {"/index.html", "index.html", "text/html"},
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/main.js", "main.js", "text/javascript"},
        {"/styles.css", "styles.css", "text/css"},
        {"/%6Dain.js", "main.js", "text/javascript"},  // percent-decoded before lookup
        {"/index", "index.html", "text/html"},         // ".html" appended
        {"/nothing/here.png", "index.html", "text/html"},
        {"/main.js?x", "index.html", "text/html"},
        {"/MAIN.JS", "index.html", "text/html"},  // keys are case-sensitive
        {"/%zz", "index.html", "text/html"},      // a broken escape stays as written
    };
    for (const auto& c : cases) {
        auto served = serve_asset(c.path);
        ASSERT_TRUE(served.ok()) << c.path;
        EXPECT_EQ(served.value().key, c.served) << c.path;
        EXPECT_EQ(served.value().mime_type, c.mime) << c.path;
        // The policy goes with HTML only; a script or style sheet must come without one.
        EXPECT_EQ(served.value().content_security_policy.has_value(),
                  std::string(c.mime) == "text/html")
            << c.path;
    }
    EXPECT_EQ(*serve_asset("/").value().content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline';");
}

// A table of files made by the test, to show the fallback order and the failure without
// "index.html".
struct Packed {
    std::string key;
    std::string raw;
    // Starts empty and is filled by table_of, whose entries then point into it.
    std::vector<unsigned char> data;
};

// Takes the files by non-const reference because it packs each one into its own data buffer. The
// table keeps bare pointers to those buffers, so the files must outlive it and must not be changed
// while it is in use.
std::vector<EmbeddedFile> table_of(std::vector<Packed>& files) {
    std::vector<EmbeddedFile> table;
    for (auto& f : files) {
        f.data.resize(BrotliEncoderMaxCompressedSize(f.raw.size()) + 16);
        // Goes in as the room available and comes back as the number of bytes written; the resize
        // below then trims the buffer, so that data.size() is the true compressed size.
        std::size_t size = f.data.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              f.raw.size(), reinterpret_cast<const std::uint8_t*>(f.raw.data()),
                              &size, f.data.data());
        f.data.resize(size);
        table.push_back({f.key, f.data.data(), f.data.size(), f.raw.size()});
    }
    return table;
}

// Each body is a single letter that names the entry served. "/docs" could match both "docs.html"
// and "docs/index.html", "/guide" only its folder's index, and "/none" nothing but the root index.
TEST(Assets, FallbackOrderAndMissingIndex) {
    std::vector<Packed> files = {{"docs.html", "A", {}},
                                 {"docs/index.html", "B", {}},
                                 {"guide/index.html", "C", {}},
                                 {"index.html", "D", {}}};
    auto table = table_of(files);
    EXPECT_EQ(serve_asset(table, "/docs").value().body, "A");  // ".html" before "/index.html"
    EXPECT_EQ(serve_asset(table, "/guide").value().body, "C");
    EXPECT_EQ(serve_asset(table, "/none").value().body, "D");

    // With no root index an unknown path has nothing left to fall back to and is an error, while
    // an exact key is still served.
    std::vector<Packed> no_index = {{"main.js", "x", {}}};
    auto bare = table_of(no_index);
    EXPECT_FALSE(serve_asset(bare, "/other").ok());
    EXPECT_EQ(serve_asset(bare, "/main.js").value().body, "x");
}

TEST(Assets, CorruptEmbeddedDataIsAnErrorNotGarbage) {
    // Five bytes that are no Brotli stream, with a claimed raw size of 10. The entry is found for
    // "/", so the second check shows that the failed decompression reaches the caller of
    // serve_asset.
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    const EmbeddedFile bad{"index.html", junk, sizeof junk, 10};
    EXPECT_FALSE(decompress(bad).ok());
    const EmbeddedFile table[] = {bad};
    EXPECT_FALSE(serve_asset(table, "/").ok());
}

TEST(Assets, OnlyTheApplicationOriginCounts) {
    // Scheme and host match in either case, but the host must match whole: one that merely begins
    // with "app" is refused, as is a foreign address carrying the application's in its path. A
    // null pointer counts as not ours.
    const std::pair<const char*, bool> cases[] = {
        {"quillmark://app/index.html", true},
        {"quillmark://app/", true},
        {"QUILLMARK://APP/main.js", true},
        {"quillmark://other/index.html", false},
        {"quillmark://app.evil.example/index.html", false},
        {"http://app/index.html", false},
        {"https://example.com/quillmark://app/", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& [uri, ours] : cases) {
        EXPECT_EQ(is_app_uri(uri), ours) << (uri ? uri : "null");
    }
}

TEST(Assets, BridgeScriptAndIconAreCompiledIn) {
    // These come from a table apart from the page's, though the same lookup and decompression read
    // both.
    for (const char* name : {"bridge.js", "icons/32x32.png"}) {
        const EmbeddedFile* file = find_embedded(shell_resources(), name);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_TRUE(decompress(*file).ok()) << name;
    }
    EXPECT_EQ(find_embedded(page_assets(), "bridge.js"), nullptr);  // not served to the page
}

}  // namespace
}  // namespace tavrin::gui
