/*
 * Tells the page's own URIs from others and turns a request path into a file to send.
 * `serve_asset` decodes the path, searches the table, unpacks the Brotli data it finds and adds
 * the MIME type, with the security policy for HTML. Nothing is kept between calls, so each request
 * unpacks its file again. A failed lookup or decompression comes back as an error in the `Result`.
 */
#include "assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <glib.h>

#include "log.hpp"
#include "shell.hpp"

namespace tavrin::gui {

bool is_app_uri(const char* uri) {
    if (!uri) {
        return false;
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) {
        return false;
    }
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    // Both strings belong to `parsed`, so they must be compared before it is released. A URI
    // without a host is refused, and ASCII case does not matter.
    const bool ours = scheme && host && g_ascii_strcasecmp(scheme, app_scheme) == 0 &&
                      g_ascii_strcasecmp(host, app_host) == 0;
    g_uri_unref(parsed);
    return ours;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the sign: "%41" gives 4 * 16 + 1 = 65, the letter
        // A, while "%4" or "%zz" passes through unchanged. Decoded text is not decoded again, so
        // "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    auto ends_with = [&](std::string_view ext) { return key.ends_with(ext); };
    if (ends_with(".html")) {
        return "text/html";
    }
    if (ends_with(".js")) {
        return "text/javascript";
    }
    if (ends_with(".css")) {
        return "text/css";
    }
    if (ends_with(".png")) {
        return "image/png";
    }
    if (ends_with(".ico")) {
        return "image/x-icon";
    }
    return "application/octet-stream";
}

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view key) {
    for (const auto& f : table) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    std::size_t out_size = out.size();
    const auto status = BrotliDecoderDecompress(file.compressed_size, file.compressed, &out_size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // `out_size` goes in as the buffer's capacity and comes back as the bytes written, so output
    // shorter than the recorded size is also refused.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) {
        return make_error(fmt::format("embedded file {} is corrupt", file.key));
    }
    return out;
}

Result<ServedAsset> serve_asset(std::span<const EmbeddedFile> table, std::string_view path) {
    std::string key = percent_decode(path);
    if (key.starts_with('/')) {
        key.erase(0, 1);
    }
    if (key.empty()) {
        key = "index.html";
    }

    const EmbeddedFile* file = find_embedded(table, key);
    // For "/help" the keys tried are "help", "help.html", "help/index.html" and "index.html". The
    // check at the top of the loop stops it at the first match.
    for (const auto& candidate : {key + ".html", key + "/index.html", std::string("index.html")}) {
        if (file) {
            break;
        }
        log::debug(log_target, "Asset {} not found, trying {}", key, candidate);
        file = find_embedded(table, candidate);
    }
    if (!file) return make_error(fmt::format("No asset for {} and no index.html", path));

    auto body = decompress(*file);
    if (!body) {
        return make_error(body.error());
    }
    // The key and MIME type come from the file found, not from the path asked for, so a fallback
    // to "index.html" is sent as HTML.
    ServedAsset asset{std::string(file->key), std::move(body).value(),
                      std::string(mime_type_for(file->key)), std::nullopt};
    if (asset.mime_type == "text/html") {
        asset.content_security_policy = std::string(content_security_policy);
    }
    return asset;
}

}  // namespace tavrin::gui
