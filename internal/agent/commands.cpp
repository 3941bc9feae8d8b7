// Commands from the server's poll answers.
#include "agent/agent.hpp"
#include "agent/machine/listdir.hpp"
#include "base/thread_name.hpp"

namespace stv {

namespace {

// Parameters must be an object that reads without a type error; anything else is malformed.
template <class T>
bool readParams(const json::Value& params, T& out) {
  return params.is_object() && !json::decodeValue(params, out);
}

}  // namespace

void Agent::handleCommand(const std::string& id, const std::string& type, const json::Value& params) {
  if (type == "cancel") {
    jobs_.cancelAll();
  } else if (type == "backup_now") {
    enqueue("backup", "admin", id, nullptr);
  } else if (type == "restore") {
    auto p = std::make_shared<RestoreParams>();
    if (readParams(params, *p)) enqueue("restore", "admin", id, std::move(p));
  } else if (type == "list_dir") {
    ListDirParams p;
    if (!readParams(params, p)) return;
    // Its own task, so that a slow folder does not hold up the poll loop; the post's outcome is ignored.
    listDirTasks_.tryRun([this, p] {
      nameThisThread("stv-list-dir");
      ListDirResult result = listDir(p.Path);
      result.ReqID = p.ReqID;
      Context ctx = Context::background().withTimeout(timing().listDirResultDeadline);
      (void)call(ctx, "POST", "/api/agent/result", &result);  // ignored, as said above
    });
  }
}

}  // namespace stv
