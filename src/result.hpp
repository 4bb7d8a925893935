#pragma once
// Expected failures travel as values carrying a message text; exceptions are kept for
// start-up and for bugs.
#include <cassert>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tavrin {

// The text says what happened, for people; the code, when there is one, is what callers branch on.
struct Error {
    std::string message;
    std::error_code code;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}
    // Builds the value from `args` where it will stay: a value that is costly to move (a variant
    // of many alternatives) is then never moved.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args)
        : data_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool ok() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(data_); }
    const T& value() const& { assert(ok()); return std::get<0>(data_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
    const std::string& error() const { assert(!ok()); return std::get<1>(data_).message; }
    std::error_code code() const { assert(!ok()); return std::get<1>(data_).code; }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), code_(error.code), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const { assert(failed_); return error_; }
    std::error_code code() const { assert(failed_); return code_; }

private:
    std::string error_;
    std::error_code code_;
    bool failed_ = false;
};

inline Error make_error(std::string message) { return Error{std::move(message), {}}; }
inline Error make_error(std::error_code code, std::string message) {
    return Error{std::move(message), code};
}

}  // namespace tavrin
