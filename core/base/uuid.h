#pragma once

#include <string>

namespace orvel {
// A random version-4 UUID in its 36-character text form.
std::string randomUuidV4();
}  // namespace orvel
