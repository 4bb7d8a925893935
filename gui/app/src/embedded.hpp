#pragma once
// Files compiled into the executable, Brotli-compressed at build time.
#include <cstddef>
#include <span>
#include <string_view>

namespace tavrin::gui {

struct EmbeddedFile {
    std::string_view key;  // path relative to the application origin, without leading "/"
    const unsigned char* compressed;
    std::size_t compressed_size;
    std::size_t size;  // after decompression
};

// The page: index.html, main.js, styles.css.
std::span<const EmbeddedFile> page_assets();
// Not served: bridge.js (injected before any page script) and the window icon.
std::span<const EmbeddedFile> shell_resources();

}  // namespace tavrin::gui
