#pragma once
// One visitor made of lambdas, for std::visit over an error's variants.

namespace zelto_util {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace zelto_util
