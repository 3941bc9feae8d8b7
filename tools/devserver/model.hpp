#pragma once
// The server's stored model: connection codes, computers, their settings, commands, listings,
// job reports and the update offer, behind one mutex, saved to the data file after every change.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "devserver/records.hpp"
#include "devserver/storage_creds.hpp"
#include "shared/types.hpp"

namespace stv::dev {

using NowFn = std::function<std::int64_t()>;
using stv::unixNow;

inline constexpr const char* kOrgName = "Local development";
// A computer counts as online while it polls, and for this long after its last poll.
inline constexpr std::int64_t kOnlineSeconds = 90;

// A fresh code "STV-XXXX-XXXX-XXXX" from 32 letters and digits that cannot be mistaken for others.
std::string newConnectionCode();

class Model {
 public:
  Model(std::string dir, StorageSettings storage, NowFn now, const Logger& log);

  // Reads the data file (see loadDataFile).
  Error load();

  // ---- agent side; refusals are Error::http with a sentence
  std::pair<EnrollResp, Error> enroll(const std::string& code, const AgentState& state);
  // The computer id named by an Authorization header "Bearer ID.SECRET".
  std::pair<std::string, Error> authenticate(const std::string& authorization) const;
  // With hold > 0, waits until there is something to say (a command, new settings, a changed
  // block, credentials due, removal), hold passes or shutdown.
  std::pair<PollResp, Error> poll(const std::string& id, const PollReq& req, std::chrono::milliseconds hold);
  Error storeReport(const std::string& id, const JobReport& report);
  Error storeListing(const std::string& id, const ListDirResult& result);
  std::pair<std::int64_t, Error> uploadConfig(const std::string& id, BackupConfig config);
  UpdateOffer updateOffer() const;

  // ---- admin side
  std::string createCode(const std::string& name);
  std::vector<ComputerView> computers() const;
  std::pair<ComputerView, Error> computer(const std::string& id) const;
  std::pair<std::int64_t, Error> setConfig(const std::string& id, BackupConfig config,
                                           const std::optional<std::string>& place,
                                           const std::map<std::string, std::string>& folderVolumes);
  // Queues a command with a new id; a list_dir command also gets a new req_id in its params.
  std::pair<Command, Error> queueCommand(const std::string& id, const std::string& type, const json::Value& params);
  std::pair<ListDirResult, Error> listing(const std::string& id, const std::string& reqID) const;
  // An empty code lifts the block.
  Error setBlock(const std::string& id, const std::string& code, const std::string& text);
  Error remove(const std::string& id);
  std::pair<std::vector<JobReport>, Error> jobs(const std::string& id) const;
  void setUpdateOffer(UpdateOffer offer);

  // Answers every held poll now and lets no new one wait.
  void shutdown();

 private:
  // What is known only while the server runs.
  struct Live {
    int activePolls = 0;
    std::optional<std::int64_t> credsExpiry;
    std::optional<std::pair<std::string, std::string>> deliveredBlock;
  };

  // The records these take and give are the model's, so they too are used under mu_ only.
  ComputerRecord* find(const std::string& id) STV_REQUIRES(mu_);
  const ComputerRecord* find(const std::string& id) const STV_REQUIRES(mu_);
  bool hasNews(const ComputerRecord& c, const Live& live, const PollReq& req) const STV_REQUIRES(mu_);
  PollResp answer(ComputerRecord& c, Live& live, const PollReq& req) STV_REQUIRES(mu_);
  // Takes the commands with these ids out of the queue (the computer took them).
  void dropCommands(ComputerRecord& c, const std::vector<std::string>& ids) STV_REQUIRES(mu_);
  ComputerView view(const ComputerRecord& c) const STV_REQUIRES(mu_);
  void save() STV_REQUIRES(mu_);

  const std::string dir_;
  const StorageSettings storage_;
  const NowFn now_;
  const Logger& log_;

  mutable Mutex mu_;
  CondVar changed_;
  bool stopping_ STV_GUARDED_BY(mu_) = false;
  std::vector<CodeRecord> codes_ STV_GUARDED_BY(mu_);
  std::map<std::string, ComputerRecord> computers_ STV_GUARDED_BY(mu_);  // nodes stay put while a poll waits
  std::map<std::string, Live> live_ STV_GUARDED_BY(mu_);
  UpdateOffer update_ STV_GUARDED_BY(mu_);
};

}  // namespace stv::dev
