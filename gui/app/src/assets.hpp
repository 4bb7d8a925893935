#pragma once
// Serving the embedded page to the web view.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded.hpp"
#include "result.hpp"

namespace tavrin::gui {

// The application origin. Only its documents may load in the window, and only they are
// answered by the bridge.
inline constexpr const char* app_scheme = "quillmark";
inline constexpr const char* app_host = "app";
bool is_app_uri(const char* uri);

// Sent with the document. The bridge needs nothing beyond it: its script is a user script,
// which the policy does not govern, and its messages do not travel over the network.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

struct ServedAsset {
    std::string key;  // the file actually served, after fallbacks
    std::string body;
    std::string mime_type;
    std::optional<std::string> content_security_policy;  // documents only
};

// Looks the request path up in `table`, with the fallbacks to ".html", "/index.html" and
// finally "index.html". Fails only when even "index.html" is missing or cannot be decoded.
Result<ServedAsset> serve_asset(std::span<const EmbeddedFile> table, std::string_view path);
inline Result<ServedAsset> serve_asset(std::string_view path) {
    return serve_asset(page_assets(), path);
}

Result<std::string> decompress(const EmbeddedFile& file);
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view key);
std::string percent_decode(std::string_view text);
std::string_view mime_type_for(std::string_view key);

}  // namespace tavrin::gui
