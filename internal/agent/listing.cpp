// The backup listing: one engine "lsjson" of a storage folder, turned into sorted rows.
#include "agent/listing.hpp"

#include <algorithm>
#include <charconv>

#include "agent/agent.hpp"
#include "agent/engine.hpp"
#include "base/subprocess.hpp"

namespace stv {

const json::Fields<backupEntry>& backupEntry::jsonFields() {
  static const json::Fields<backupEntry> f{
      json::field("key", &backupEntry::Key),           json::field("name", &backupEntry::Name),
      json::field("dir", &backupEntry::Dir),           json::field("size", &backupEntry::Size),
      json::field("modified", &backupEntry::Modified),
  };
  return f;
}

namespace {

// One record of the engine's JSON listing; its other members are ignored.
struct listingRecord {
  std::string Name;
  std::int64_t Size = 0;
  std::string ModTime;
  bool IsDir = false;
  static const json::Fields<listingRecord>& jsonFields() {
    static const json::Fields<listingRecord> f{
        json::field("Name", &listingRecord::Name),
        json::field("Size", &listingRecord::Size),
        json::field("ModTime", &listingRecord::ModTime),
        json::field("IsDir", &listingRecord::IsDir),
    };
    return f;
  }
};

constexpr auto kListingTimeout = std::chrono::seconds(90);
constexpr const char* kUnreadable = "The backup could not be read.";
constexpr const char* kUnreachable = "The backup could not be read. Check the internet connection and try again.";

// Reads exactly width digits at s[at]; false when they are not all digits.
bool digits(std::string_view s, std::size_t at, std::size_t width, int& out) {
  if (at + width > s.size()) return false;
  for (std::size_t i = at; i < at + width; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + at, s.data() + at + width, out);
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<backupEntry> toEntries(const std::string& prefix, const std::vector<listingRecord>& records) {
  std::vector<backupEntry> rows;
  rows.reserve(records.size());
  for (const auto& rec : records) {
    backupEntry e;
    e.Name = rec.Name;
    e.Dir = rec.IsDir;
    if (e.Dir) {
      e.Key = prefix + rec.Name + "/";
    } else {
      e.Key = prefix + rec.Name;
      e.Size = rec.Size;
      e.Modified = rfc3339Seconds(rec.ModTime).value_or(0);
    }
    rows.push_back(std::move(e));
  }
  std::vector<std::string> sortKeys;
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); i++) {
    order[i] = i;
    sortKeys.push_back(lower(rows[i].Name));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].Dir != rows[b].Dir) return rows[a].Dir;
    return sortKeys[a] < sortKeys[b];
  });
  std::vector<backupEntry> sorted;
  sorted.reserve(std::min(order.size(), kMaxBackupRows));
  for (std::size_t i = 0; i < order.size() && i < kMaxBackupRows; i++) sorted.push_back(std::move(rows[order[i]]));
  return sorted;
}

}  // namespace

std::optional<std::int64_t> rfc3339Seconds(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
    if (end == at + 1) return std::nullopt;
    at = end;
  }
  std::int64_t offset = 0;
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    at++;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
}

std::tuple<std::vector<backupEntry>, bool, Error> Agent::listBackup(const Context& ctx, const std::string& prefix,
                                                                    std::int64_t at) {
  using answer = std::tuple<std::vector<backupEntry>, bool, Error>;
  auto [s, credsErr] = readCreds(ctx);
  if (credsErr) return answer{{}, false, credsErr};
  auto failed = [&](const char* sentence) { return answer{{}, s.Versioned, Error::fail(sentence)}; };
  auto [program, engineErr] = enginePath(ctx);
  if (engineErr) return answer{{}, s.Versioned, engineErr};

  SpawnOptions o;
  o.argv = {program, "--config", engineConfPath(), "lsjson", remotePath(s, prefix), "--no-mimetype"};
  if (at > 0 && s.Versioned) {
    o.argv.push_back("--s3-version-at");
    o.argv.push_back(utcStamp(at));
  }
  o.env = engineEnv(s);
  o.searchPath = true;
  o.pipeStdout = true;
  o.pipeStderr = true;
  // Reading only: an engine still there at the time limit may be killed at once.
  auto [c, runErr] = runCaptured(ctx.withTimeout(kListingTimeout), o, std::chrono::milliseconds(0));
  if (runErr) return failed(kUnreachable);
  if (!c.status.success()) {
    // A prefix that does not exist yet, for instance before the first backup.
    if (c.status.exited && c.err.find("directory not found") != std::string::npos)
      return answer{{}, s.Versioned, Error{}};
    return failed(kUnreachable);
  }
  std::vector<listingRecord> records;
  if (json::decode(c.out, records)) return failed(kUnreadable);
  return answer{toEntries(prefix, records), s.Versioned, Error{}};
}

}  // namespace stv
