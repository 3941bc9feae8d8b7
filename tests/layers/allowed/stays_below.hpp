// Includes only its own folder and one that machine names.
#include "agent/core/state.hpp"
#include "agent/machine/paths.hpp"
