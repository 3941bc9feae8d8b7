#pragma once
// The first page of a backup listing, as most tests want it: its rows, whether the storage keeps
// versions, and the error.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "agent/transfer/job_runner.hpp"

namespace stv::test {

inline std::tuple<std::vector<backupEntry>, bool, Error> firstPage(JobRunner& runner, const Context& ctx,
                                                                   const std::string& prefix, std::int64_t at) {
  ListingAsk ask;
  ask.prefix = prefix;
  ask.at = at;
  auto [page, versioned, err] = runner.listBackup(ctx, ask);
  return {std::move(page.rows), versioned, err};
}

}  // namespace stv::test
