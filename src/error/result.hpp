/*
 * Carries either a value or a SkivError out of a function, and supplies macros that pass errors up
 * the call chain. A function returns a plain value or a SkivError and the implicit constructors
 * wrap it; the caller tests ok() before it touches value() or error(). The SKIV_TRY macros do that
 * test and return early, moving the error out so that it converts into the enclosing function's
 * own Result type.
 */
#pragma once
// Result<T>: a value or a SkivError (g++ 12 has no std::expected).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/error.hpp"

namespace skiv {

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    // Asio's completion machinery needs a default; it never reaches callers.
    Result() : v_(std::in_place_index<1>, SkivError(SkivError::Kind::Other, "no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(SkivError error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Takes what T can be built from, such as a string literal for Result<std::string>. The
    // exclusions leave a T, a SkivError or a Result of the same type to the constructors meant for
    // them.
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, SkivError> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Requires ok(). With asserts compiled out, std::get throws std::bad_variant_access when the
    // error is held instead.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // Refers into this Result, so the value must be moved out before a temporary Result is
    // destroyed.
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const SkivError& error() const& { assert(!ok()); return std::get<1>(v_); }
    SkivError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, SkivError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    // Success by default, unlike Result<T>, whose default holds an error.
    Result() = default;
    Result(SkivError error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const SkivError& error() const& { assert(!ok()); return *e_; }
    SkivError&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<SkivError> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace skiv

// Unwrap a Result into `var`, or return its error from the enclosing function.
#define SKIV_CONCAT_INNER(a, b) a##b
// The extra level lets __LINE__ expand before ## pastes it; pasting directly would give the same
// name on each line.
#define SKIV_CONCAT(a, b) SKIV_CONCAT_INNER(a, b)
// Expands to several statements, so it needs braces as the body of an if. var may be a declaration
// or an existing object.
#define SKIV_TRY_IMPL(tmp, var, expr)         \
    auto tmp = (expr);                        \
    if (!tmp.ok()) return std::move(tmp).error(); \
    var = std::move(tmp).value()
#define SKIV_TRY(var, expr) SKIV_TRY_IMPL(SKIV_CONCAT(skiv_try_, __LINE__), var, expr)
// The do-while forms one statement with its own scope, so the fixed name skiv_try_v can be reused
// within a function.
#define SKIV_TRY_VOID(expr)                                              \
    do {                                                                 \
        auto skiv_try_v = (expr);                                        \
        if (!skiv_try_v.ok()) return std::move(skiv_try_v).error();      \
    } while (0)
// The same inside coroutines.
#define SKIV_CO_TRY_IMPL(tmp, var, expr)         \
    auto tmp = (expr);                           \
    if (!tmp.ok()) co_return std::move(tmp).error(); \
    var = std::move(tmp).value()
#define SKIV_CO_TRY(var, expr) SKIV_CO_TRY_IMPL(SKIV_CONCAT(skiv_cotry_, __LINE__), var, expr)
#define SKIV_CO_TRY_VOID(expr)                                           \
    do {                                                                 \
        auto skiv_try_v = (expr);                                        \
        if (!skiv_try_v.ok()) co_return std::move(skiv_try_v).error();   \
    } while (0)
