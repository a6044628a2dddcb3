#pragma once

// Visits a variant with one lambda per alternative.

namespace hostwarden::wire {

template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template<typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace hostwarden::wire
