#pragma once
// The captured protocol vectors as tests read them: a file of tests/data/protocol and the bytes
// of its frames, which the files keep as hex.
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tavrin::test {

// `file` is a name in the vectors' folder (the build gives the folder as
// QUILLMARK_PROTOCOL_DATA_DIR); a missing file is an error of the test's setup.
inline nlohmann::json load_protocol_vectors(const std::string& file) {
    std::ifstream in(std::string(QUILLMARK_PROTOCOL_DATA_DIR) + "/" + file);
    if (!in) {
        throw std::runtime_error("cannot open the protocol vectors " + file);
    }
    return nlohmann::json::parse(in);
}

inline std::string unhex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace tavrin::test
