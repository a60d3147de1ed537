#pragma once
// A visitor built from lambdas, for std::visit over a variant.

namespace tavro {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Clang 16 has no aggregate deduction, so the guide is spelled out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tavro
