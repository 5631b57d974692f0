// Precompiled header for the networked libraries that do not link Asio's TLS
// or Beast: Asio and the standard headers they all use. Asio's TLS headers
// stay out: merely including them makes every object file need the TLS code.
#pragma once
#include <boost/asio.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
