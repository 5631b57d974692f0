// Random (version 4) UUIDs drawn from the system's secure random source, the
// form of every transfer id.
#pragma once

#include <string>

namespace gw::transfer {

// 36 characters: lower-case hex digits in groups 8-4-4-4-12, version 4, RFC
// 4122 variant. Throws std::system_error when the random source fails.
std::string NewUUID();

}  // namespace gw::transfer
