#include "devserver/model.hpp"

#include <algorithm>
#include <cctype>

#include "base/random.hpp"
#include "base/sha256.hpp"
#include "devserver/http_util.hpp"
#include "devserver/persist.hpp"

namespace stv::dev {

namespace {

// Bounds what one computer can add to the data file; the report or listing beyond the bound pushes
// out the oldest.
constexpr std::size_t kMaxJobsPerComputer = 500;
constexpr std::size_t kMaxListingsPerComputer = 16;

const char* const kCodeUnknown = "This connection code is not valid. Check it and try again.";
const char* const kCodeUsed = "This connection code was already used. Ask your administrator for a new one.";
const char* const kNotConnected = "This computer is not connected to Stavenor.";
const char* const kUnknownComputer = "This computer is not known to Stavenor. Connect it again with a new code.";
const char* const kRemoved = "This computer was removed from Stavenor.";
const char* const kNoSuchComputer = "There is no computer with this id.";
const char* const kNoReportID = "The job report has no id.";
const char* const kUnknownListing = "No folder listing was asked for with this id.";
const char* const kListingPending = "The computer has not sent this folder listing yet.";

// Lets a code be typed in lower case or pasted with blanks: " stv-ab \n" becomes "STV-AB". Text of
// blanks alone gives "".
std::string trimUpper(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  std::string out = s.substr(b, e - b + 1);
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char.
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Text that does not parse becomes a null value.
json::Value toValue(const std::string& encoded) { return json::parse(encoded).value_or(json::Value()); }

}  // namespace

// Makes a code of the form STV-XXXX-XXXX-XXXX. The alphabet has 32 characters and leaves out I, O,
// 0 and 1, which are easily confused.
std::string newConnectionCode() {
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string hex = randomHex(12);
  std::string code = "STV";
  for (size_t i = 0; i < 12; i++) {
    if (i % 4 == 0) code.push_back('-');
    // Two hex digits make one byte: "2b" is 43, 43 % 32 is 11, and that picks M.
    int byte = std::stoi(hex.substr(i * 2, 2), nullptr, 16);
    code.push_back(alphabet[byte % 32]);  // 256 is a multiple of 32: no letter is favoured
  }
  return code;
}

Model::Model(std::string dir, StorageSettings storage, NowFn now, const Logger& log)
    : dir_(std::move(dir)), storage_(std::move(storage)), now_(std::move(now)), log_(log) {}

Error Model::load() {
  auto [data, err] = loadDataFile(dir_, now_(), log_);
  if (err) return err;
  MutexLock lk(mu_);
  codes_ = std::move(data.Codes);
  for (auto& c : data.Computers) {
    std::string id = c.ID;
    computers_[id] = std::move(c);
  }
  update_ = std::move(data.Update);
  return {};
}

// Writes the whole state, not just the change. A failure is logged and not returned, so the change
// stays in memory and the next save tries again. The caller must hold mu_, or the file could mix
// two states.
void Model::save() {
  DataFile data;
  data.Codes = codes_;
  for (const auto& [id, c] : computers_) data.Computers.push_back(c);
  data.Update = update_;
  if (auto err = saveDataFile(dir_, data)) log_.logf("could not save the data file: {}", err.message());
}

// The pointer is into computers_ and is meant for use under mu_. Removed computers are found too,
// so callers check Removed where it matters.
ComputerRecord* Model::find(const std::string& id) {
  auto it = computers_.find(id);
  return it == computers_.end() ? nullptr : &it->second;
}

const ComputerRecord* Model::find(const std::string& id) const {
  auto it = computers_.find(id);
  return it == computers_.end() ? nullptr : &it->second;
}

// ---- agent side -------------------------------------------------------------------------

std::pair<EnrollResp, Error> Model::enroll(const std::string& code, const AgentState& state) {
  std::string wanted = trimUpper(code);
  MutexLock lk(mu_);
  CodeRecord* match = nullptr;
  for (auto& c : codes_) {
    // Every code is compared in full, so the time taken tells nothing about near misses.
    if (sameSecret(c.Code, wanted) && !match) match = &c;
  }
  if (!match) return {{}, Error::http(400, kCodeUnknown)};
  if (!match->UsedBy.empty()) return {{}, Error::http(409, kCodeUsed)};

  EnrollResp resp{randomHex(8), randomHex(32)};
  ComputerRecord c;
  c.ID = resp.ComputerID;
  c.SecretHash = sha256Hex(resp.Secret);
  c.Name = !match->Name.empty() ? match->Name : !state.Hostname.empty() ? state.Hostname : "Computer " + c.ID;
  c.EnrolledAt = c.LastSeen = now_();
  c.State = state;
  c.Config = DefaultConfig();
  c.ConfigRev = 1;  // differs from the agent's 0, so the first poll carries the settings
  match->UsedBy = c.ID;
  match->UsedAt = c.EnrolledAt;
  log_.logf("enrolled computer {} as \"{}\"", c.ID, c.Name);
  computers_[c.ID] = std::move(c);
  save();
  return {resp, {}};
}

std::pair<std::string, Error> Model::authenticate(const std::string& authorization) const {
  const std::string scheme = "Bearer ";
  auto dot = authorization.find('.');
  if (!authorization.starts_with(scheme) || dot == std::string::npos || dot == scheme.size()) {
    return {"", Error::http(401, kNotConnected)};
  }
  std::string id = authorization.substr(scheme.size(), dot - scheme.size());
  std::string secret = authorization.substr(dot + 1);
  MutexLock lk(mu_);
  const ComputerRecord* c = find(id);
  if (!c || !sameSecret(sha256Hex(secret), c->SecretHash)) return {"", Error::http(401, kUnknownComputer)};
  if (c->Removed) return {"", Error::http(410, kRemoved)};
  return {id, {}};
}

// Decides whether a held poll should be answered now: queued commands, another settings revision,
// storage credentials due, or a block state not yet sent. deliveredBlock is empty until a first
// answer has gone out, so the first poll after a start does not wait.
bool Model::hasNews(const ComputerRecord& c, const Live& live, const PollReq& req) const {
  return !c.Queue.empty() || req.ConfigRev != c.ConfigRev ||
         credsDue(storage_, req.NeedCreds, live.credsExpiry, now_()) || !live.deliveredBlock ||
         *live.deliveredBlock != std::make_pair(c.Blocked, c.BlockedText);
}

void Model::dropCommands(ComputerRecord& c, const std::vector<std::string>& ids) {
  const auto before = c.Queue.size();
  std::erase_if(c.Queue, [&](const Command& q) { return std::find(ids.begin(), ids.end(), q.ID) != ids.end(); });
  if (c.Queue.size() != before) save();
}

PollResp Model::answer(ComputerRecord& c, Live& live, const PollReq& req) {
  PollResp r;
  r.ConfigRev = c.ConfigRev;
  if (req.ConfigRev != c.ConfigRev) r.Config = c.Config;
  r.Place = c.Place;
  r.Blocked = c.Blocked;
  r.BlockedText = c.BlockedText;
  r.ComputerName = c.Name;
  r.OrgName = kOrgName;
  r.FolderVolumes = c.FolderVolumes;
  if (storage_.configured()) r.Prefix = prefixFor(c.ID);
  std::int64_t now = now_();
  if (credsDue(storage_, req.NeedCreds, live.credsExpiry, now)) {
    r.Storage = issueCreds(storage_, c.ID, now);
    live.credsExpiry = r.Storage->ExpiresAt;
  }
  live.deliveredBlock = std::make_pair(c.Blocked, c.BlockedText);
  r.Commands = c.Queue;
  // An agent that names the commands it took has each dropped once named (or once its job is
  // reported), so that one whose answer was cut is sent again. One that names none (an older
  // agent) gets each once: it could not tell a command sent twice from two.
  if (!req.ReceivedCommands && !c.Queue.empty()) {
    c.Queue.clear();
    save();
  }
  return r;
}

std::pair<PollResp, Error> Model::poll(const std::string& id, const PollReq& req, std::chrono::milliseconds hold) {
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c || c->Removed) return {{}, Error::http(410, kRemoved)};
  Live& live = live_[id];
  c->State = req.State;
  c->LastSeen = now_();
  for (const auto& [folder, serial] : req.State.FolderVolumes) c->FolderVolumes.emplace(folder, serial);
  if (req.ReceivedCommands) dropCommands(*c, *req.ReceivedCommands);

  auto until = std::chrono::steady_clock::now() + hold;
  live.activePolls++;
  while (!stopping_ && !c->Removed && !hasNews(*c, live, req) && changed_.waitUntil(mu_, until)) {
  }
  live.activePolls--;
  c->LastSeen = now_();
  if (c->Removed) return {{}, Error::http(410, kRemoved)};
  return {answer(*c, live, req), {}};
}

Error Model::storeReport(const std::string& id, const JobReport& report) {
  if (report.ID.empty()) return Error::http(400, kNoReportID);
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c) return Error::http(404, kNoSuchComputer);
  if (!report.CommandID.empty()) dropCommands(*c, {report.CommandID});
  auto& jobs = c->Jobs;
  auto same = std::find_if(jobs.begin(), jobs.end(), [&](const JobReport& j) { return j.ID == report.ID; });
  if (same != jobs.end()) {
    // A start report that arrives late does not make a finished job running again.
    if (report.Status == "running" && same->Status != "running") return {};
    *same = report;
  } else {
    jobs.push_back(report);
    if (jobs.size() > kMaxJobsPerComputer) jobs.erase(jobs.begin());
  }
  save();
  return {};
}

Error Model::storeListing(const std::string& id, const ListDirResult& result) {
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c) return Error::http(404, kNoSuchComputer);
  for (auto& l : c->Listings) {
    if (l.ReqID != result.ReqID) continue;
    l.Result = result;
    save();
    return {};
  }
  return Error::http(404, kUnknownListing);
}

std::pair<std::int64_t, Error> Model::uploadConfig(const std::string& id, BackupConfig config) {
  config.Normalize();
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c) return {0, Error::http(404, kNoSuchComputer)};
  c->Config = std::move(config);
  c->ConfigRev++;
  save();
  return {c->ConfigRev, {}};
}

UpdateOffer Model::updateOffer() const {
  MutexLock lk(mu_);
  return update_;
}

// ---- admin side -------------------------------------------------------------------------

std::string Model::createCode(const std::string& name) {
  CodeRecord rec{newConnectionCode(), name, now_(), "", 0};
  MutexLock lk(mu_);
  codes_.push_back(rec);
  save();
  return rec.Code;
}

// Makes the admin's copy of a record, so the caller can use it after the lock is gone. The caller
// must hold mu_.
ComputerView Model::view(const ComputerRecord& c) const {
  ComputerView v;
  v.ID = c.ID;
  v.Name = c.Name;
  v.EnrolledAt = c.EnrolledAt;
  v.LastSeen = c.LastSeen;
  auto live = live_.find(c.ID);
  // A held poll counts as online however long it lasts, because LastSeen is not updated during the
  // wait.
  v.Online = (live != live_.end() && live->second.activePolls > 0) || now_() - c.LastSeen <= kOnlineSeconds;
  v.ConfigRev = c.ConfigRev;
  v.Config = c.Config;
  v.Place = c.Place;
  if (storage_.configured()) v.Prefix = prefixFor(c.ID);
  v.FolderVolumes = c.FolderVolumes;
  v.Blocked = c.Blocked;
  v.BlockedText = c.BlockedText;
  v.QueuedCommands = static_cast<std::int64_t>(c.Queue.size());
  v.State = c.State;
  // Walks from the end, so the latest five come first.
  for (auto it = c.Jobs.rbegin(); it != c.Jobs.rend() && v.LastJobs.size() < 5; ++it) v.LastJobs.push_back(*it);
  return v;
}

std::vector<ComputerView> Model::computers() const {
  MutexLock lk(mu_);
  std::vector<ComputerView> out;
  for (const auto& [id, c] : computers_) {
    if (!c.Removed) out.push_back(view(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ComputerView& a, const ComputerView& b) { return a.EnrolledAt < b.EnrolledAt; });
  return out;
}

std::pair<ComputerView, Error> Model::computer(const std::string& id) const {
  MutexLock lk(mu_);
  const ComputerRecord* c = find(id);
  if (!c || c->Removed) return {{}, Error::http(404, kNoSuchComputer)};
  return {view(*c), {}};
}

std::pair<std::int64_t, Error> Model::setConfig(const std::string& id, BackupConfig config,
                                                const std::optional<std::string>& place,
                                                const std::map<std::string, std::string>& folderVolumes) {
  config.Normalize();
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c || c->Removed) return {0, Error::http(404, kNoSuchComputer)};
  c->Config = std::move(config);
  c->ConfigRev++;
  if (place) c->Place = *place;
  for (const auto& [folder, serial] : folderVolumes) c->FolderVolumes[folder] = serial;
  save();
  changed_.notifyAll();
  return {c->ConfigRev, {}};
}

std::pair<Command, Error> Model::queueCommand(const std::string& id, const std::string& type,
                                              const json::Value& params) {
  Command cmd{randomHex(8), type, params};
  std::optional<ListingRecord> listing;
  if (type == "list_dir") {
    ListDirParams p;
    (void)json::decodeValue(params, p);  // the admin API checked them before queueing
    p.ReqID = randomHex(8);
    cmd.Params = toValue(json::encode(p));
    listing = ListingRecord{p.ReqID, p.Path, now_(), std::nullopt};
  }
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c || c->Removed) return {{}, Error::http(404, kNoSuchComputer)};
  if (listing) {
    c->Listings.push_back(*listing);
    if (c->Listings.size() > kMaxListingsPerComputer) c->Listings.erase(c->Listings.begin());
  }
  c->Queue.push_back(cmd);
  save();
  changed_.notifyAll();
  return {cmd, {}};
}

std::pair<ListDirResult, Error> Model::listing(const std::string& id, const std::string& reqID) const {
  MutexLock lk(mu_);
  const ComputerRecord* c = find(id);
  if (!c || c->Removed) return {{}, Error::http(404, kNoSuchComputer)};
  for (const auto& l : c->Listings) {
    if (l.ReqID != reqID) continue;
    if (!l.Result) return {{}, Error::http(404, kListingPending)};
    return {*l.Result, {}};
  }
  return {{}, Error::http(404, kUnknownListing)};
}

Error Model::setBlock(const std::string& id, const std::string& code, const std::string& text) {
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c || c->Removed) return Error::http(404, kNoSuchComputer);
  c->Blocked = code;
  c->BlockedText = code.empty() ? "" : text;
  save();
  changed_.notifyAll();
  return {};
}

Error Model::remove(const std::string& id) {
  MutexLock lk(mu_);
  ComputerRecord* c = find(id);
  if (!c || c->Removed) return Error::http(404, kNoSuchComputer);
  c->Removed = true;
  c->Queue.clear();
  log_.logf("removed computer {}", id);
  save();
  changed_.notifyAll();
  return {};
}

std::pair<std::vector<JobReport>, Error> Model::jobs(const std::string& id) const {
  MutexLock lk(mu_);
  const ComputerRecord* c = find(id);
  if (!c || c->Removed) return {{}, Error::http(404, kNoSuchComputer)};
  return {std::vector<JobReport>(c->Jobs.rbegin(), c->Jobs.rend()), {}};
}

void Model::setUpdateOffer(UpdateOffer offer) {
  MutexLock lk(mu_);
  update_ = std::move(offer);
  save();
}

void Model::shutdown() {
  MutexLock lk(mu_);
  stopping_ = true;
  changed_.notifyAll();
}

}  // namespace stv::dev
