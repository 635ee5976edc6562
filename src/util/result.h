// Result<T, E>: a value or an error, with the API of C++23's std::expected.
//
// The project builds as C++20, so this small stand-in carries errors as
// values everywhere: the error is normally the sentence shown to the user.
//
//   Result<int> parse(std::string_view s);
//   if (!r) return Unexpected(r.error());
//   use(*r);
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace relvane {

// Marks an error so that it cannot be mistaken for a value: in a Result<std::string> both sides
// are strings, and only this wrapper selects the error side.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;
// Makes Unexpected("text") own a std::string; the guide above alone would deduce const char* and
// store just the pointer.
Unexpected(const char*) -> Unexpected<std::string>;

// Holds either a T at index 0 or an E at index 1. The value and error constructors are implicit,
// so a function can return a plain T or an Unexpected directly.
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // The wrapped type need not be E itself, only able to construct one.
  template <typename G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, E(u.error())) {}
  template <typename G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u).error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Callers test has_value() first. Where assert is compiled out, std::get still throws
  // std::bad_variant_access for the wrong side.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Inside an rvalue member *this is still an lvalue, so the std::move is needed to reach the
  // moving value().
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Copies the held value, leaving the Result intact.
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Built by index, not by type, because T and E may be the same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag here, and a default-constructed Result means
// success.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : error_(E(u.error())), ok_(false) {}
  template <typename G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G>&& u) : error_(E(std::move(u).error())), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  void operator*() const { assert(ok_); }

  const E& error() const& { assert(!ok_); return error_; }
  E& error() & { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  // Exists on success too, so E must be default-constructible.
  E error_{};
  bool ok_ = true;
};

}  // namespace relvane
