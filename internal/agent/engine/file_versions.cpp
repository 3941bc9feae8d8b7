// The versions of one file: one engine listing with versions shown of the file's folder, narrowed by
// the engine's own filter to that file's names, read as it arrives into the newest versions.
#include "agent/engine/file_versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_errors.hpp"
#include "agent/engine/engine_runner.hpp"
#include "agent/engine/listing.hpp"
#include "base/subprocess.hpp"

namespace stv {

const json::Fields<fileVersion>& fileVersion::jsonFields() {
  static const json::Fields<fileVersion> f{
      json::field("id", &fileVersion::ID),           json::field("at", &fileVersion::At),
      json::field("size", &fileVersion::Size),       json::field("modified", &fileVersion::Modified),
      json::field("current", &fileVersion::Current),
  };
  return f;
}

namespace {

constexpr const char* kVersionsUnreadable = "The versions of this file could not be read.";
constexpr const char* kVersionsUnreachable =
    "The versions of this file could not be read. Check the internet connection and try again.";
constexpr const char* kVersionsTooLong = "The versions of this file are taking too long to read. Try again.";
constexpr const char* kVersionsStillReading =
    "Other folders of the backup are still being read. Wait a moment and try again.";

// The engine names an older version name-vYYYY-MM-DD-HHMMSS-mmm.ext: its moment in UTC to the
// millisecond before the extension, which is the part from the last "." (the whole of ".name").
constexpr std::string_view kStampShape = "-v0000-00-00-000000-000";

std::pair<std::string, std::string> versionSplit(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string versionLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The moment in an older version's name, when name is one of the file's: Unix milliseconds.
std::optional<std::int64_t> stampOf(std::string_view listed, const std::string& stem, const std::string& ext) {
  if (listed.size() != stem.size() + kStampShape.size() + ext.size() || !listed.starts_with(stem) ||
      !listed.ends_with(ext)) {
    return std::nullopt;
  }
  const std::string_view s = listed.substr(stem.size(), kStampShape.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : s[i] != kStampShape[i]) return std::nullopt;
  }
  // -v2027-01-05-062557-706 -> 2027-01-05T06:25:57.706Z
  const std::string text = fmt::format("{}T{}:{}:{}.{}Z", s.substr(2, 10), s.substr(13, 2), s.substr(15, 2),
                                       s.substr(17, 2), s.substr(20, 3));
  return rfc3339Millis(text);
}

bool versionNewerFirst(const fileVersion& a, const fileVersion& b) {
  if (a.ID != b.ID) return a.ID > b.ID;
  return a.Current > b.Current;
}

// Reads the records of the listing as they arrive, keeping Name, Size, ModTime and Metadata.btime (the
// moment the storage took the version in) of each and of all only the newest limit + 1 versions.
class versionReader {
 public:
  using Value = json::Value;

  versionReader(const std::string& name, std::size_t limit) : name_(name), limit_(limit) {
    std::tie(stem_, ext_) = versionSplit(name);
  }

  bool read(std::istream& in) {
    try {
      return Value::sax_parse(in, this);
    } catch (const std::exception&) {
      return false;
    }
  }

  FileVersions take() {
    std::sort_heap(kept_.begin(), kept_.end(), versionNewerFirst);
    FileVersions out;
    out.more = kept_.size() > limit_;
    if (out.more) kept_.resize(limit_);
    out.rows = std::move(kept_);
    return out;
  }

  // ---- the parser's events
  // null stands for an empty listing, an empty record or a member left as it is.
  bool null() { return true; }
  bool boolean(bool v) {
    if (depth_ == 2 && member_ == "isdir") dir_ = v;
    return depth_ >= 2;
  }
  bool number_integer(Value::number_integer_t v) {
    if (depth_ == 2 && member_ == "size") size_ = v;
    return depth_ >= 2;
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    if (v > static_cast<Value::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return depth_ >= 2;
    return number_integer(static_cast<std::int64_t>(v));
  }
  bool number_float(Value::number_float_t, const std::string&) { return depth_ >= 2; }
  bool string(std::string& v) {
    if (depth_ == 2 && member_ == "name") listed_ = v;
    if (depth_ == 2 && member_ == "modtime") modTime_ = v;
    if (depth_ == 3 && inMetadata_ && member_ == "btime") btime_ = v;
    return depth_ >= 2;
  }
  bool binary(Value::binary_t&) { return depth_ >= 2; }
  bool start_object(std::size_t) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      listed_.clear();
      modTime_.clear();
      btime_.clear();
      size_ = 0;
      dir_ = false;
    }
    if (depth_ == 2) inMetadata_ = member_ == "metadata";
    depth_++;
    member_.clear();
    return true;
  }
  bool key(std::string& k) {
    member_.clear();
    for (char c : k) member_ += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return true;
  }
  bool end_object() {
    depth_--;
    if (depth_ == 2) inMetadata_ = false;
    if (depth_ == 1) endRecord();
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1) return false;
    depth_++;
    return true;
  }
  bool end_array() {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  void endRecord() {
    if (dir_) return;
    fileVersion v;
    v.Current = listed_ == name_;
    std::optional<std::int64_t> stamp = v.Current ? std::nullopt : stampOf(listed_, stem_, ext_);
    if (!v.Current && !stamp) return;
    // The storage's own moment; an older version's name carries it too, to the millisecond.
    std::optional<std::int64_t> ms = rfc3339Millis(btime_);
    if (!ms) ms = stamp;
    if (!ms) return;
    v.ID = *ms;
    v.At = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
    v.Size = size_;
    v.Modified = rfc3339Seconds(modTime_).value_or(0);
    if (kept_.size() == limit_ + 1) {
      if (!versionNewerFirst(v, kept_.front())) return;
      std::pop_heap(kept_.begin(), kept_.end(), versionNewerFirst);
      kept_.pop_back();
    }
    kept_.push_back(v);
    std::push_heap(kept_.begin(), kept_.end(), versionNewerFirst);
  }

  const std::string name_;
  const std::size_t limit_;
  std::string stem_, ext_;
  int depth_ = 0;
  bool inMetadata_ = false;
  std::string member_;
  std::string listed_, modTime_, btime_;
  std::int64_t size_ = 0;
  bool dir_ = false;
  std::vector<fileVersion> kept_;  // a heap whose front is the oldest kept
};

}  // namespace

std::vector<std::string> versionFilters(const std::string& name) {
  auto [stem, ext] = versionSplit(name);
  std::string stamp;
  for (char c : kStampShape) stamp += c == '0' ? std::string("[0-9]") : std::string(1, c);
  return {"--include=/" + versionLiteral(name), "--include=/" + versionLiteral(stem) + stamp + versionLiteral(ext)};
}

std::optional<FileVersions> readFileVersions(std::istream& in, const std::string& name, std::size_t limit) {
  versionReader reader(name, limit);
  if (!reader.read(in)) return std::nullopt;
  return reader.take();
}

std::optional<std::int64_t> rfc3339Millis(std::string_view text) {
  // The fraction, kept to three digits, is read apart; the rest is an RFC 3339 time without it.
  std::string whole(text);
  std::int64_t millis = 0;
  if (whole.size() > 19 && whole[19] == '.') {
    std::size_t end = 20;
    while (end < whole.size() && whole[end] >= '0' && whole[end] <= '9') end++;
    if (end == 20) return std::nullopt;
    for (std::size_t i = 20; i < 23; i++) millis = millis * 10 + (i < end ? whole[i] - '0' : 0);
    whole.erase(19, end - 19);
  }
  auto seconds = rfc3339Seconds(whole);
  if (!seconds) return std::nullopt;
  return *seconds * 1000 + millis;
}

std::string versionMoment(std::int64_t ms) {
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const std::string stamp = utcStamp(seconds);  // YYYY-MM-DDTHH:MM:SSZ
  return fmt::format("{}.{:03}999999Z", stamp.substr(0, stamp.size() - 1), ms - seconds * 1000);
}

std::string versionFileName(const std::string& name, std::optional<std::int64_t> at, int n) {
  constexpr std::size_t kMaxName = 255;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto dot = name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  std::string stem = hasExt ? name.substr(0, dot) : name;
  const std::string ext = hasExt ? name.substr(dot) : "";
  std::string added;
  if (at) {
    std::time_t t = static_cast<std::time_t>(*at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    added = fmt::format(" ({} {} {} {:02}.{:02})", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                        tm.tm_min);
  }
  if (n >= 2) added += " " + std::to_string(n);
  if (stem.size() + added.size() + ext.size() > kMaxName) {
    std::size_t keep = kMaxName > added.size() + ext.size() ? kMaxName - added.size() - ext.size() : 0;
    keep = std::min(keep, stem.size());
    // Not inside a character of several bytes.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) keep--;
    stem.resize(keep);
  }
  return stem + added + ext;
}

std::pair<FileVersions, Error> EngineRunner::fileVersions(const Context& ctx, const Storage& s,
                                                          const std::string& key) {
  using answer = std::pair<FileVersions, Error>;
  if (!takeListingEngine()) return answer{{}, Error::fail(kVersionsStillReading)};
  struct give {
    EngineRunner* r;
    ~give() { r->giveListingEngine(); }
  } giveBack{this};
  auto [program, engineErr] = path(ctx);
  if (engineErr) return answer{{}, engineErr};

  const std::string name = key.substr(key.rfind('/') + 1);
  // Ending in "/", the location is a folder to the engine, which otherwise first looks for a file of
  // that name through every version below it.
  std::string remote = remotePath(s, key.substr(0, key.rfind('/') + 1));
  if (!remote.ends_with('/')) remote += '/';
  SpawnOptions o;
  // -M: the moment the storage took each version in ("btime"), the current one's included.
  o.argv = {program, "--config", confPath(), "lsjson", remote, "--s3-versions", "--files-only", "--no-mimetype", "-M"};
  for (auto& f : versionFilters(name)) o.argv.push_back(std::move(f));
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  o.pipeStdout = true;
  o.pipeStderr = true;
  std::optional<FileVersions> found;
  PhraseSpotter notFound("directory not found");
  const Context limit = ctx.withTimeout(timing_.listingTimeout);
  auto [status, runErr] = runStreaming(
      limit, o, std::chrono::milliseconds(0), [&](std::istream& out) { found = readFileVersions(out, name); },
      [&](std::string_view err) { notFound.feed(err); });
  if (runErr) return answer{{}, Error::fail(kVersionsUnreachable).because(runErr)};
  if (!status.success()) {
    // No folder of that name in storage: the file has no versions.
    if (status.exited && notFound.found()) return answer{};
    if (limit.done() && !ctx.done()) return answer{{}, Error::fail(kVersionsTooLong)};
    return answer{
        {},
        Error::fail(kVersionsUnreachable)
            .because(Error::fail(status.exited ? "the engine exited with status " + std::to_string(status.code)
                                               : "the engine ended by signal " + std::to_string(status.signal)))};
  }
  if (!found)
    return answer{{}, Error::fail(kVersionsUnreadable).because(Error::fail("the engine's answer is not a listing"))};
  return answer{std::move(*found), Error{}};
}

}  // namespace stv
