// The administrator's side: codes, computers, settings, commands, listings, blocks, removal,
// job reports, the update offer and fault injection. Every route needs the admin token.
#include "base/files.hpp"
#include "devserver/downloads.hpp"
#include "devserver/http_util.hpp"
#include "devserver/routes.hpp"
#include "shared/types.hpp"

namespace stv::dev {

namespace {

using httplib::Request;
using httplib::Response;
using json::field;

struct CodeReq {
  std::string Name;
  // Pairs each JSON key with the member it fills. The table is built on the first call, and C++
  // guarantees that this happens once even if several request threads arrive together. The other
  // records here work the same way.
  static const json::Fields<CodeReq>& jsonFields() {
    static const json::Fields<CodeReq> f{field("name", &CodeReq::Name)};
    return f;
  }
};

struct CodeResp {
  std::string Code;
  static const json::Fields<CodeResp>& jsonFields() {
    static const json::Fields<CodeResp> f{field("code", &CodeResp::Code)};
    return f;
  }
};

struct ComputersResp {
  std::vector<ComputerView> Computers;
  static const json::Fields<ComputersResp>& jsonFields() {
    static const json::Fields<ComputersResp> f{field("computers", &ComputersResp::Computers)};
    return f;
  }
};

struct SettingsReq {
  // Optional, so that an absent value can be told from an empty one. setSettings insists on the
  // config but hands the place on to the model even if it was left out.
  std::optional<BackupConfig> Config;
  std::optional<std::string> Place;
  std::map<std::string, std::string> FolderVolumes;
  static const json::Fields<SettingsReq>& jsonFields() {
    static const json::Fields<SettingsReq> f{field("config", &SettingsReq::Config), field("place", &SettingsReq::Place),
                                             field("folder_volumes", &SettingsReq::FolderVolumes)};
    return f;
  }
};

struct CommandReq {
  std::string Type;
  // Kept as raw JSON because its shape depends on the type; commandParams decodes it once the type
  // is known.
  json::Value Params;
  static const json::Fields<CommandReq>& jsonFields() {
    static const json::Fields<CommandReq> f{field("type", &CommandReq::Type), field("params", &CommandReq::Params)};
    return f;
  }
};

struct BlockReq {
  std::string Code;
  std::string Text;
  static const json::Fields<BlockReq>& jsonFields() {
    static const json::Fields<BlockReq> f{field("code", &BlockReq::Code), field("text", &BlockReq::Text)};
    return f;
  }
};

struct JobsResp {
  std::vector<JobReport> Jobs;
  static const json::Fields<JobsResp>& jsonFields() {
    static const json::Fields<JobsResp> f{field("jobs", &JobsResp::Jobs)};
    return f;
  }
};

struct UpdateReq {
  std::string Version;
  std::string File;
  // What the offer says instead of this server's download address and the file's digest, to try
  // how agents treat a false offer.
  std::string URL;
  // Left empty, the offer carries the digest worked out from the copied file.
  std::string SHA256;
  static const json::Fields<UpdateReq>& jsonFields() {
    static const json::Fields<UpdateReq> f{field("version", &UpdateReq::Version), field("file", &UpdateReq::File),
                                           field("url", &UpdateReq::URL), field("sha256", &UpdateReq::SHA256)};
    return f;
  }
};

struct FaultsResp {
  std::vector<FaultRule> Faults;
  static const json::Fields<FaultsResp>& jsonFields() {
    static const json::Fields<FaultsResp> f{field("faults", &FaultsResp::Faults)};
    return f;
  }
};

template <class T>
json::Value toValue(const T& record) {
  // Goes through text: the record is encoded and parsed again, so only members in its field table
  // come through. A failed parse gives a null value.
  return json::parse(json::encode(record)).value_or(json::Value());
}

// Checks a command's parameters and gives them in their canonical form.
std::pair<json::Value, Error> commandParams(const std::string& type, const json::Value& params) {
  // These two take no parameters. Whatever was sent with them is dropped and not refused.
  if (type == "backup_now" || type == "cancel") return {json::Value(), {}};
  if (type == "restore") {
    RestoreParams p;
    // The object check comes first, so null is refused here. decodeValue gives an error that
    // counts as true when it fails.
    if (!params.is_object() || json::decodeValue(params, p)) {
      return {{}, Error::http(400, "A restore needs params with items, dest, at and optionally source.")};
    }
    return {toValue(p), {}};
  }
  if (type == "list_dir") {
    ListDirParams p;
    // Unlike a restore, a listing may come without params; null is let through to the decoder.
    if (!(params.is_null() || params.is_object()) || json::decodeValue(params, p)) {
      return {{}, Error::http(400, "A folder listing needs params with a path.")};
    }
    return {toValue(p), {}};
  }
  return {{}, Error::http(400, "The command type must be backup_now, restore, cancel or list_dir.")};
}

void createCode(Services& s, const Request& req, Response& res) {
  CodeReq in;
  // The body is optional here: an empty one creates a code with an empty name. When readBody fails
  // the handler just returns, as the refusal is left to readBody.
  if (!req.body.empty() && !readBody(req, res, s.log, in)) return;
  reply(res, CodeResp{s.model.createCode(in.Name)});
}

void listComputers(Services& s, const Request&, Response& res) { reply(res, ComputersResp{s.model.computers()}); }

void getComputer(Services& s, const Request& req, Response& res) {
  // matches[1] is the computer's id, the first group of the route's pattern; matches[0] would be
  // the whole path.
  auto [view, err] = s.model.computer(req.matches[1]);
  if (err) return replyRefusal(res, err);
  reply(res, view);
}

void removeComputer(Services& s, const Request& req, Response& res) {
  if (auto err = s.model.remove(req.matches[1])) return replyRefusal(res, err);
  replyOK(res);
}

void setSettings(Services& s, const Request& req, Response& res) {
  SettingsReq in;
  if (!readBody(req, res, s.log, in)) return;
  // A missing config is refused before the model is touched, which also makes the dereference
  // below valid.
  if (!in.Config) return replyError(res, 400, "The settings need a config object.");
  auto [rev, err] = s.model.setConfig(req.matches[1], *in.Config, in.Place, in.FolderVolumes);
  if (err) return replyRefusal(res, err);
  reply(res, ConfigResp{rev});
}

void queueCommand(Services& s, const Request& req, Response& res) {
  CommandReq in;
  if (!readBody(req, res, s.log, in)) return;
  // The parameters are checked before anything is queued, and the canonical form is what goes to
  // the model, not the JSON as it was sent.
  auto [params, bad] = commandParams(in.Type, in.Params);
  if (bad) return replyRefusal(res, bad);
  auto [cmd, err] = s.model.queueCommand(req.matches[1], in.Type, params);
  if (err) return replyRefusal(res, err);
  reply(res, cmd);
}

void getListing(Services& s, const Request& req, Response& res) {
  // The second group of the path is the listing's id, and the lookup is made for the computer in
  // the first.
  auto [listing, err] = s.model.listing(req.matches[1], req.matches[2]);
  if (err) return replyRefusal(res, err);
  reply(res, listing);
}

void block(Services& s, const Request& req, Response& res) {
  BlockReq in;
  if (!readBody(req, res, s.log, in)) return;
  // An empty code is what unblock passes to lift a block, so accepting one here would unblock the
  // computer instead.
  if (in.Code.empty()) return replyError(res, 400, "A block needs a code.");
  if (auto err = s.model.setBlock(req.matches[1], in.Code, in.Text)) return replyRefusal(res, err);
  replyOK(res);
}

void unblock(Services& s, const Request& req, Response& res) {
  if (auto err = s.model.setBlock(req.matches[1], "", "")) return replyRefusal(res, err);
  replyOK(res);
}

void listJobs(Services& s, const Request& req, Response& res) {
  auto [jobs, err] = s.model.jobs(req.matches[1]);
  if (err) return replyRefusal(res, err);
  reply(res, JobsResp{std::move(jobs)});
}

void offerUpdate(Services& s, const Request& req, Response& res) {
  UpdateReq in;
  if (!readBody(req, res, s.log, in)) return;
  if (in.Version.empty() || in.File.empty()) return replyError(res, 400, "An update needs a version and a file.");
  // The file is copied into the data directory under a fixed name before the offer is set. If the
  // copy fails, the handler returns and the previous offer stays as it was.
  auto [digest, err] = copyWithDigest(in.File, joinPath(s.opts.dataDir, kUpdateFile), s.log);
  if (err) return replyRefusal(res, err);
  // A digest given in the request wins over the computed one, even if it does not match the file.
  // The address is passed on as given, empty if there was none.
  UpdateOffer offer{in.Version, in.SHA256.empty() ? digest : in.SHA256, in.URL};
  s.model.setUpdateOffer(offer);
  reply(res, offer);
}

void withdrawUpdate(Services& s, const Request&, Response& res) {
  // An empty offer takes the place of the current one; the copied file is not removed here.
  s.model.setUpdateOffer({});
  replyOK(res);
}

void addFault(Services& s, const Request& req, Response& res) {
  FaultRule in;
  if (!readBody(req, res, s.log, in)) return;
  if (auto err = s.faults.add(std::move(in))) return replyRefusal(res, err);
  replyOK(res);
}

void listFaults(Services& s, const Request&, Response& res) { reply(res, FaultsResp{s.faults.list()}); }

void clearFaults(Services& s, const Request&, Response& res) {
  s.faults.clear();
  replyOK(res);
}

}  // namespace

// The handlers keep a reference to s, so it has to outlive the server they are registered on.
void addAdminRoutes(httplib::Server& svr, Services& s) {
  // Wraps a handler so that the token check runs before it. A new admin route has to be registered
  // through this wrapper, or it would answer without a token.
  auto guarded = [&s](void (*fn)(Services&, const Request&, Response&)) {
    return [&s, fn](const Request& req, Response& res) {
      const std::string scheme = "Bearer ";
      std::string auth = req.get_header_value("Authorization");
      // A missing header reads as an empty string and fails the prefix test. The scheme is
      // compared exactly, so "bearer" in lower case gets 401. Cutting off the prefix is valid
      // because the second test runs only after the first has passed.
      if (!auth.starts_with(scheme) || !sameSecret(auth.substr(scheme.size()), s.adminToken)) {
        return replyError(res, 401, "The admin token is missing or wrong.");
      }
      fn(s, req, res);
    };
  };
  // The pattern has to match the whole path, so /admin/computers/ab12/jobs does not land on the
  // plain computer route. It goes to the jobs route with ab12 as its first group.
  const std::string computer = "/admin/computers/([0-9a-f]+)";
  svr.Post("/admin/codes", guarded(createCode));
  svr.Get("/admin/computers", guarded(listComputers));
  svr.Get(computer, guarded(getComputer));
  svr.Delete(computer, guarded(removeComputer));
  svr.Post(computer + "/config", guarded(setSettings));
  svr.Post(computer + "/commands", guarded(queueCommand));
  svr.Get(computer + "/listings/([0-9a-f]+)", guarded(getListing));
  svr.Post(computer + "/block", guarded(block));
  svr.Post(computer + "/unblock", guarded(unblock));
  svr.Get(computer + "/jobs", guarded(listJobs));
  svr.Post("/admin/update", guarded(offerUpdate));
  svr.Delete("/admin/update", guarded(withdrawUpdate));
  svr.Post("/admin/faults", guarded(addFault));
  svr.Get("/admin/faults", guarded(listFaults));
  svr.Delete("/admin/faults", guarded(clearFaults));
}

}  // namespace stv::dev
