#pragma once

// The listing of an open folder, by names alone: what the clean-up of killed runs' leftovers and
// the case check of a job's written files look at.

#include <string>
#include <vector>

namespace kiv::platform {

// The names in an open folder ("." and ".." left out), in the order the system lists them; empty
// when it cannot be listed.
std::vector<std::string> entry_names_at(int folder);

} // namespace kiv::platform
