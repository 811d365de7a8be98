#pragma once

// One handler per alternative of a variant, for `std::visit`:
//
//   std::visit(overloaded{[](const Install& i) { ... }, [](const Command& c) { ... }}, kind);
//
// With a handler of its exact type for each alternative and no catch-all (`auto`) handler, a
// variant that gains an alternative no handler takes does not compile.

namespace quarn {

template <class... Handlers>
struct overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
overloaded(Handlers...) -> overloaded<Handlers...>;

}  // namespace quarn
