#include "agent/command_handler.hpp"

#include <memory>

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

void CommandHandler::handle(const std::string& id, const std::string& type, const json::Value& params) {
  if (type == "cancel") {
    jobs_.cancelAll();
  } else if (type == "backup_now") {
    jobs_.enqueue({JobKind::Backup, Trigger::Admin, id, nullptr});
  } else if (type == "restore") {
    auto p = std::make_shared<RestoreParams>();
    if (readParams(params, *p)) jobs_.enqueue({JobKind::Restore, Trigger::Admin, id, std::move(p)});
  } else if (type == "list_dir") {
    ListDirParams p;
    if (!readParams(params, p)) return;
    // The post's outcome is ignored: there is nobody to tell.
    listDirTasks_.tryRun([this, p] {
      nameThisThread("stv-list-dir");
      ListDirResult result = listDir(p.Path);
      result.ReqID = p.ReqID;
      Context ctx = Context::background().withTimeout(timing_.listDirResultDeadline);
      (void)link_.call(ctx, "POST", "/api/agent/result", &result);
    });
  }
}

}  // namespace stv
