/*
 * Builds the agent's parts and hands each one references to those it works with.
 */
#include "agent/agent_parts.hpp"

namespace stv {

// Members are built in the header's declaration order: options_ comes first because dir(),
// settings() and timing() read it. The runner's callback uses poll_, which is built later, so it
// must not be called before construction ends.
AgentParts::AgentParts(AgentOptions options)
    : options_(std::move(options)),
      st_(loadStore(dir())),
      link_(settings().server, http_, *st_, log_, timing(), jobs_),
      storedSettings_(*st_),
      self_(settings(), jobs_, *st_),
      engine_(dir(), settings().engine, settings().server, log_, timing()),
      updater_(dir(), settings().server, timing(), log_),
      notices_(*st_, log_),
      runner_(dir(), *st_, log_, wake_, timing(), jobs_, engine_, link_,
              [this](const Context& ctx) { return poll_.fetchCreds(ctx); }),
      commands_(jobs_, link_, timing()),
      poll_({settings(), timing(), options_.randomUnit, log_, wake_, link_, jobs_, storedSettings_, self_, commands_,
             updater_}),
      schedule_(settings(), timing(), log_, *st_, link_, jobs_, notices_),
      update_(settings(), timing(), log_, link_, jobs_, updater_) {
  engine_.setNetwork({netRoute().proxy, netRoute().noProxy, netRoute().engineCaFile});
  runner_.records().tellEndsTo(&notices_);
}

}  // namespace stv
