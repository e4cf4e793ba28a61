// What nearly every unit test includes, compiled once into a precompiled
// header that all test binaries share: GoogleTest and the core of Asio's
// coroutines. Tests still include what they use; this only saves parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

// The test binary's testdata folder (tests/<package>/testdata), made by the
// build; POSTERN_TESTDATA names it.
const char* postern_testdata_dir();
