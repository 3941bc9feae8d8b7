#pragma once
// Arranges a state for a test: the one writer outside the state's owners.
#include <functional>

#include "agent/core/state.hpp"

namespace stv::test {

struct StateWriter {
  static void update(store& st, const std::function<void(State&)>& change) { st.update(change); }
};

}  // namespace stv::test
