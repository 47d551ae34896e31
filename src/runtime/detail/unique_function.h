/*
 * Stores any callable, move-only ones included, in a heap-allocated Holder reached through the
 * virtual Base, so a UniqueFunction is move-only and alone owns its target.
 */
#pragma once
// A move-only callable holder (std::function needs copyable targets).
#include <memory>
#include <type_traits>
#include <utility>

namespace tavrin::runtime::detail {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  // The constraint keeps this constructor from taking over moves of a UniqueFunction itself, and
  // admits only callables invocable as R(Args...) through an lvalue.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& f) : target_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const noexcept { return target_ != nullptr; }
  R operator()(Args... args) { return target_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F f) : f(std::move(f)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> target_;
};

}  // namespace tavrin::runtime::detail
