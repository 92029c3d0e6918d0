/*
 * Gives expected<T, E> and unexpected<E> with the part of the std::expected interface the program
 * calls, so the Result and Status aliases in error.h compile either way. The value form keeps a
 * std::variant<T, E> whose index tells which side it holds. The void form keeps a default-built E
 * and a failed_ flag. An expected is built from a value, from in_place arguments, or by conversion
 * from the unexpected that fail() returns.
 */
#pragma once
// A small stand-in for std::expected, for compilers whose standard library does not offer it yet
// (clang 14 with libstdc++ 12, used for the fuzz build). It has only the parts this program uses,
// with the same meaning; error.h picks it when <expected> has no std::expected.
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrin::compat {

template <typename E>
class unexpected {
  public:
    // Explicit, so a bare E never becomes an unexpected without being asked; the argument is
    // forwarded, so fail() can move an AppError in.
    template <typename G = E>
    explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
    const E& error() const& { return e_; }
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

  private:
    E e_;
};
template <typename E>
unexpected(E) -> unexpected<E>;

class bad_expected_access : public std::exception {
  public:
    const char* what() const noexcept override { return "bad expected access"; }
};

template <typename T, typename E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // The constraints keep this converting constructor from taking copies or moves of expected
    // itself and in_place_t tags, which have constructors of their own.
    template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             std::is_constructible_v<T, U>) expected(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // Builds the error side from any unexpected<G> whose G can construct E.
    template <typename G>
    expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <typename G>
    expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
    template <typename... A>
    explicit expected(std::in_place_t, A&&... a)
        : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // value() checks first and throws bad_expected_access on the error side. operator* and -> do
    // not check, and std::get then throws std::bad_variant_access instead.
    T& value() & { return check(), std::get<0>(v_); }
    const T& value() const& { return check(), std::get<0>(v_); }
    T&& value() && { return check(), std::move(std::get<0>(v_)); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::move(std::get<0>(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // On the value side std::get throws std::bad_variant_access, so test has_value() before
    // calling this.
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::move(std::get<1>(v_)); }
    template <typename U>
    T value_or(U&& other) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
    }
    template <typename U>
    T value_or(U&& other) && {
        return has_value() ? std::move(std::get<0>(v_)) : static_cast<T>(std::forward<U>(other));
    }

  private:
    void check() const {
        if (!has_value()) throw bad_expected_access();
    }
    // Index 0 is the value and 1 the error; access goes by index, so the sides stay apart even
    // when T and E are the same type.
    std::variant<T, E> v_;
};

template <typename E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // A default-built Status is success.
    expected() = default;
    template <typename G>
    expected(const unexpected<G>& u) : e_(u.error()), failed_(true) {}
    template <typename G>
    expected(unexpected<G>&& u) : e_(std::move(u).error()), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (failed_) throw bad_expected_access();
    }
    void operator*() const {}
    // On success this returns the default-built e_ and does not throw, so only has_value() tells
    // the two apart.
    E& error() & { return e_; }
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

  private:
    // E must be default-constructible here, because e_ exists even on success.
    E e_{};
    bool failed_ = false;
};

}  // namespace veltrin::compat
