#pragma once
// The asynchronous runtime every operation is awaited on: Boost.Asio with
// C++20 coroutines.
#include <keltram_sdk/config.hpp>

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace keltram_sdk {
namespace asio = boost::asio;
}  // namespace keltram_sdk
