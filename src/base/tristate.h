// A field of a request that may be left out, sent as null, or sent with a
// value, the three states an optional JSON field has on the wire.
//
// A plain value type; no sharing between threads beyond that of T.
#pragma once

#include <optional>
#include <utility>

namespace vorlan::base {

template <class T>
class Tristate {
 public:
  Tristate() = default;  // unset
  static Tristate Null() {
    Tristate t;
    t.state_ = State::kNull;
    return t;
  }
  static Tristate Of(T value) {
    Tristate t;
    t.Set(std::move(value));
    return t;
  }

  bool IsUnset() const { return state_ == State::kUnset; }
  bool IsNull() const { return state_ == State::kNull; }
  bool IsSet() const { return state_ == State::kSet; }
  // The value; only meaningful when IsSet().
  const T& Value() const { return *value_; }

  void Set(T value) {
    value_ = std::move(value);
    state_ = State::kSet;
  }
  void SetNull() {
    value_.reset();
    state_ = State::kNull;
  }
  void Unset() {
    value_.reset();
    state_ = State::kUnset;
  }

  bool operator==(const Tristate&) const = default;

 private:
  enum class State { kUnset, kNull, kSet };
  State state_ = State::kUnset;
  std::optional<T> value_;
};

}  // namespace vorlan::base
