// The backup listing: one engine "lsjson" of a storage folder, read as it arrives into sorted rows.
#include "agent/engine/listing.hpp"

#include <algorithm>
#include <charconv>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_errors.hpp"
#include "agent/engine/engine_runner.hpp"
#include "base/queue.hpp"
#include "base/subprocess.hpp"

namespace stv {

const json::Fields<backupEntry>& backupEntry::jsonFields() {
  static const json::Fields<backupEntry> f{
      json::field("key", &backupEntry::Key),
      json::field("name", &backupEntry::Name),
      json::field("dir", &backupEntry::Dir),
      json::field("size", &backupEntry::Size),
      json::field("modified", &backupEntry::Modified),
      json::field("maybe_empty", &backupEntry::MaybeEmpty, json::Omit::WhenEmpty),
  };
  return f;
}

namespace {

constexpr const char* kUnreadable = "The backup could not be read.";
constexpr const char* kUnreachable = "The backup could not be read. Check the internet connection and try again.";
constexpr const char* kTooLong =
    "This folder of the backup is taking too long to read. Try again, or open a folder inside it.";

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

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folders first, then by lower-cased name in byte order, then in the order the engine gave them.
struct listedRow {
  bool dir = false;
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t seq = 0;
};

// Below, equal to or above 0 as a sorts before, with or after b, both lower-cased, in byte order.
int compareLowered(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); i++) {
    auto x = static_cast<unsigned char>(lowerAscii(a[i])), y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool listsBefore(const listedRow& a, const listedRow& b) {
  if (a.dir != b.dir) return a.dir;
  int c = compareLowered(a.name, b.name);
  return c != 0 ? c < 0 : a.seq < b.seq;
}

// Reads the engine's JSON listing (a list of records, or null) as it arrives, keeping of each record
// only Name, Size, ModTime, IsDir and Path (names matched ignoring case, like json::decode) and of
// all records only the first kWholeListingRows + 1 in listing order, so that any length takes bounded
// memory; or handing each record to a callback instead.
class listingReader {
 public:
  using Value = json::Value;
  // A record as it ends, with its path; false stops the reading.
  using RecordFn = std::function<bool(listedRow&, const std::string& path)>;

  listingReader() = default;
  explicit listingReader(RecordFn each) : each_(std::move(each)) {}

  // False when the text is not such a listing.
  bool read(std::istream& in) {
    try {
      return Value::sax_parse(in, this) || stopped_;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::vector<backupEntry> rows(const std::string& prefix) {
    std::sort_heap(kept_.begin(), kept_.end(), listsBefore);
    std::vector<backupEntry> out;
    out.reserve(kept_.size());
    for (auto& r : kept_) {
      backupEntry e;
      e.Dir = r.dir;
      e.Key = prefix + r.name + (r.dir ? "/" : "");
      e.Name = std::move(r.name);
      e.Size = r.size;
      e.Modified = r.modified;
      out.push_back(std::move(e));
    }
    kept_.clear();
    return out;
  }

  // ---- the parser's events
  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    if (!scalar(Kind::Bool)) return false;
    if (depth_ == 2 && member_ == Member::IsDir) cur_.dir = v;
    return true;
  }
  bool number_integer(Value::number_integer_t v) {
    if (!scalar(Kind::Integer)) return false;
    if (depth_ == 2 && member_ == Member::Size) cur_.size = v;
    return true;
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    if (v > static_cast<Value::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Kind::Other);
    }
    return number_integer(static_cast<std::int64_t>(v));
  }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(Kind::Other); }
  bool string(std::string& v) {
    if (!scalar(Kind::String)) return false;
    if (depth_ == 2 && member_ == Member::Name) cur_.name.assign(v);
    if (depth_ == 2 && member_ == Member::ModTime) modTime_.assign(v);
    if (depth_ == 2 && member_ == Member::Path) path_.assign(v);
    return true;
  }
  bool binary(Value::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) {
    if (depth_ == 0 || (depth_ == 2 && member_ != Member::None)) return false;
    if (depth_ == 1) startRecord();
    member_ = Member::None;
    depth_++;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 2) member_ = memberOf(k);
    return true;
  }
  bool end_object() {
    if (--depth_ == 1) endRecord();
    return !stopped_;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1 || (depth_ == 2 && member_ != Member::None)) return false;
    member_ = Member::None;
    depth_++;
    return true;
  }
  bool end_array() {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { Null, Bool, Integer, String, Other };
  enum class Member { None, Name, Size, ModTime, IsDir, Path };

  static Member memberOf(std::string_view k) {
    if (json::equalFoldAscii(k, "Path")) return Member::Path;
    if (json::equalFoldAscii(k, "Name")) return Member::Name;
    if (json::equalFoldAscii(k, "Size")) return Member::Size;
    if (json::equalFoldAscii(k, "ModTime")) return Member::ModTime;
    if (json::equalFoldAscii(k, "IsDir")) return Member::IsDir;
    return Member::None;
  }

  // Whether a value of this kind may stand here; null leaves a member as it was.
  bool scalar(Kind kind) {
    if (depth_ == 0) return kind == Kind::Null;
    if (depth_ == 1) {
      if (kind != Kind::Null) return false;
      startRecord();  // a null record reads as an empty one
      endRecord();
      return true;
    }
    if (depth_ > 2 || kind == Kind::Null) return true;
    switch (member_) {
      case Member::None:
        return true;
      case Member::Name:
      case Member::ModTime:
      case Member::Path:
        return kind == Kind::String;
      case Member::Size:
        return kind == Kind::Integer;
      case Member::IsDir:
        return kind == Kind::Bool;
    }
    return true;
  }

  void startRecord() {
    cur_.dir = false;
    cur_.name.clear();
    cur_.size = 0;
    cur_.modified = 0;
    cur_.seq = seq_++;
    modTime_.clear();
    path_.clear();
  }

  void endRecord() {
    if (each_) {
      if (!cur_.dir) cur_.modified = rfc3339Seconds(modTime_).value_or(0);
      stopped_ = !each_(cur_, path_);
      return;
    }
    if (kept_.size() == kWholeListingRows + 1) {
      if (!listsBefore(cur_, kept_.front())) return;
      std::pop_heap(kept_.begin(), kept_.end(), listsBefore);
      kept_.pop_back();
    }
    if (cur_.dir) {
      cur_.size = 0;
    } else {
      cur_.modified = rfc3339Seconds(modTime_).value_or(0);
    }
    kept_.push_back(std::move(cur_));
    std::push_heap(kept_.begin(), kept_.end(), listsBefore);
  }

  int depth_ = 0;  // containers open
  Member member_ = Member::None;
  listedRow cur_;
  std::string modTime_;
  std::string path_;
  std::uint64_t seq_ = 0;
  std::vector<listedRow> kept_;  // a heap whose front lists last
  RecordFn each_;
  bool stopped_ = false;
};

// How an engine run that did not succeed ended, in words for a cause.
std::string howItEnded(const ExitStatus& st, const Context& ctx, const Context& limit) {
  if (ctx.done()) return "the listing was cancelled";
  if (limit.done()) return "the engine was stopped at the listing's time limit";
  if (st.exited) return "the engine exited with status " + std::to_string(st.code);
  return "the engine ended by signal " + std::to_string(st.signal);
}

// The location of a listing as of a moment. Ending in "/", it is a folder to the engine, which
// otherwise first looks for a file of that name, and as of a moment finds one only by reading every
// version of every key below it: the whole subtree for one level.
std::string folderAsOf(const std::string& remote) {
  return !remote.empty() && remote.back() == '/' ? remote : remote + "/";
}

// Whether a folder held anything at a moment is not in a listing of one level: storage names each
// folder below which any version or delete marker lies, and finding out reads every version below
// it. Such folders are shown and marked; their own listing as of the moment lists only what they
// held, and a restore of one that held nothing says so.
void markFoldersAsOf(std::vector<backupEntry>& rows) {
  for (auto& r : rows) r.MaybeEmpty = r.Dir;
}

}  // namespace

std::optional<std::vector<backupEntry>> readListing(std::istream& in, const std::string& prefix) {
  listingReader reader;
  if (!reader.read(in)) return std::nullopt;
  return reader.rows(prefix);
}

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

std::pair<std::vector<backupEntry>, Error> EngineRunner::list(const Context& ctx, const Storage& s,
                                                              const std::string& prefix, std::int64_t at) {
  using answer = std::pair<std::vector<backupEntry>, Error>;
  auto failed = [](const char* sentence, Error why) {
    return answer{{}, Error::fail(sentence).because(std::move(why))};
  };
  auto [program, engineErr] = path(ctx);
  if (engineErr) return answer{{}, engineErr};

  SpawnOptions o;
  const std::string remote = remotePath(s, prefix);
  const bool asOf = at > 0 && s.Versioned;
  o.argv = {program, "--config", confPath(), "lsjson", asOf ? folderAsOf(remote) : remote, "--no-mimetype"};
  if (asOf) {
    o.argv.push_back("--s3-version-at");
    o.argv.push_back(utcStamp(at));
  }
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  o.pipeStdout = true;
  o.pipeStderr = true;
  std::optional<std::vector<backupEntry>> rows;
  PhraseSpotter notFound("directory not found");
  LastLine words;
  // Reading only: an engine still there at the time limit may be killed at once.
  const Context limit = ctx.withTimeout(timing_.listingTimeout);
  auto [status, runErr] = runStreaming(
      limit, o, std::chrono::milliseconds(0), [&](std::istream& out) { rows = readListing(out, prefix); },
      [&](std::string_view err) {
        notFound.feed(err);
        words.feed(err);
      });
  if (runErr) return failed(kUnreachable, runErr);
  if (!status.success()) {
    // A prefix that does not exist yet, for instance before the first backup.
    if (status.exited && notFound.found()) return answer{};
    if (limit.done() && !ctx.done()) return failed(kTooLong, Error::fail(howItEnded(status, ctx, limit)));
    // Cleaned as the page's texts are: the engine names the storage's endpoint and bucket.
    return failed(kUnreachable, Error::fail(howItEnded(status, ctx, limit)).because(clean(words.line())));
  }
  if (!rows) return failed(kUnreadable, Error::fail("the engine's answer is not a listing"));
  if (asOf) markFoldersAsOf(*rows);
  return answer{std::move(*rows), Error{}};
}

// ---- paging: a folder too long to read before its first page

namespace {

constexpr const char* kStillReading = "Other folders of the backup are still being read. Wait a moment and try again.";
constexpr const char* kNotAPage = "That part of the folder is not valid. Open the folder again.";
constexpr const char* kClosed = "Another folder was opened before this one could be read.";

bool rowBefore(const backupEntry& a, const backupEntry& b) {
  if (a.Dir != b.Dir) return a.Dir;
  return compareLowered(a.Name, b.Name) < 0;
}

// What a kept listing is of: the storage area, the folder and the moment.
std::string listingKey(const Storage& s, const std::string& prefix, std::int64_t at) {
  return s.Endpoint + '\n' + s.Bucket + '\n' + s.Prefix + '\n' + prefix + '\n' +
         (at > 0 && s.Versioned ? utcStamp(at) : "");
}

}  // namespace

bool readLevelOfTree(std::istream& in, const std::string& prefix, const std::function<bool(backupEntry)>& row) {
  std::optional<std::string> lastFolder;
  listingReader reader([&](listedRow& r, const std::string& recordPath) {
    // Folders are known by the files below them; the engine names them again only at the end.
    if (r.dir) return true;
    const std::string& path = recordPath.empty() ? r.name : recordPath;
    const auto slash = path.find('/');
    backupEntry e;
    if (slash == std::string::npos) {
      e.Name = path;
      e.Key = prefix + path;
      e.Size = r.size;
      e.Modified = r.modified;
    } else {
      if (slash == 0 || (lastFolder && lastFolder->compare(0, std::string::npos, path, 0, slash) == 0)) return true;
      lastFolder = path.substr(0, slash);
      e.Dir = true;
      e.Name = *lastFolder;
      e.Key = prefix + e.Name + "/";
    }
    return row(std::move(e));
  });
  return reader.read(in);
}

void sortByName(std::vector<backupEntry>& rows) { std::stable_sort(rows.begin(), rows.end(), rowBefore); }

std::string formatCursor(const ListingCursor& c) {
  std::string out(1, c.byName ? 'n' : 's');
  out += std::to_string(c.offset);
  return out;
}

std::optional<ListingCursor> parseCursor(std::string_view text) {
  if (text.size() < 2 || text.size() > 12 || (text[0] != 'n' && text[0] != 's')) return std::nullopt;
  ListingCursor c;
  c.byName = text[0] == 'n';
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), c.offset);
  if (ec != std::errc() || end != text.data() + text.size() || (text.size() > 2 && text[1] == '0')) return std::nullopt;
  return c;
}

bool RowFeed::put(backupEntry row) {
  MutexLock lk(mu_);
  while (rows_.size() >= room_ && !closed_) cv_.wait(mu_);
  if (closed_) return false;
  rows_.push_back(std::move(row));
  cv_.notifyAll();
  return true;
}

void RowFeed::end(Error err) {
  MutexLock lk(mu_);
  ended_ = true;
  err_ = std::move(err);
  cv_.notifyAll();
}

void RowFeed::close() {
  MutexLock lk(mu_);
  closed_ = true;
  cv_.notifyAll();
}

RowFeed::Taken RowFeed::take(const Context& ctx, std::size_t size, Clock::time_point answerBy) {
  auto id = ctx.onCancel([this] {
    // Taking the lock orders the notification after a waiter's check of done().
    MutexLock lk(mu_);
    cv_.notifyAll();
  });
  Taken t;
  {
    MutexLock lk(mu_);
    while (!closed_ && !ended_ && rows_.size() <= size && !ctx.done()) {
      std::optional<Clock::time_point> until = ctx.deadline();
      if (!rows_.empty() && (!until || answerBy < *until)) until = answerBy;
      if (!until) {
        cv_.wait(mu_);
      } else if (!ctx.time().waitUntil(cv_, mu_, *until) && !rows_.empty() && ctx.now() >= answerBy) {
        break;
      }
    }
    if (closed_) {
      t.stopped = true;
    } else if (ended_ && err_) {
      t.err = err_;
    } else {
      const std::size_t n = std::min(size, rows_.size());
      t.rows.assign(std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.begin() + n));
      rows_.erase(rows_.begin(), rows_.begin() + n);
      t.more = !ended_ || !rows_.empty();
      if (ended_) t.left = rows_.size();
      cv_.notifyAll();
    }
  }
  ctx.removeOnCancel(id);
  return t;
}

// The listing kept between the pages of one folder: its rows when it was read whole, or the engine
// reading its tree as the pages ask.
struct listingSession {
  std::string key;
  std::uint64_t gen = 0;  // which listing begun, counted by the runner
  bool byName = true;
  std::size_t given = 0;  // rows handed out before the next page
  bool busy = false;      // a page is being taken
  Clock::time_point lastAsked;
  std::vector<backupEntry> whole;

  Context run = Context::background();
  std::unique_ptr<RowFeed> feed;
  Signal asked;
  std::thread engine, watch;
  std::once_flag stopped;

  // Whether the engine still reads (or the rows kept whole are still wanted).
  bool alive(Clock::time_point now, Clock::duration idle) const { return feed ? !run.done() : now - lastAsked < idle; }
  void stop() {
    std::call_once(stopped, [this] {
      run.cancel();
      if (feed) feed->close();
      if (engine.joinable()) engine.join();
      if (watch.joinable()) watch.join();
    });
  }
  ~listingSession() { stop(); }
};

bool EngineRunner::takeListingEngine() {
  MutexLock lk(listingMu_);
  if (listingEngines_ >= kMaxListingEngines) return false;
  listingEngines_++;
  return true;
}

void EngineRunner::giveListingEngine() {
  MutexLock lk(listingMu_);
  listingEngines_--;
}

std::uint64_t EngineRunner::beginListing() {
  std::vector<std::shared_ptr<listingSession>> idle;
  std::uint64_t gen = 0;
  {
    MutexLock lk(listingMu_);
    gen = ++listingsBegun_;
    std::erase_if(listings_, [&](const std::shared_ptr<listingSession>& l) {
      if (l->busy) return false;
      idle.push_back(l);
      return true;
    });
  }
  // Each stop waits for its engine, which gives its place back under the lock.
  for (auto& l : idle) l->stop();
  return gen;
}

void EngineRunner::stopListings() {
  std::vector<std::shared_ptr<listingSession>> all;
  {
    MutexLock lk(listingMu_);
    all.swap(listings_);
  }
  for (auto& l : all) l->stop();
}

std::shared_ptr<listingSession> EngineRunner::startTreeListing(const Storage& s, const std::string& program,
                                                               const ListingAsk& ask, std::string key, std::size_t skip,
                                                               std::uint64_t gen) {
  auto sess = std::make_shared<listingSession>();
  sess->key = std::move(key);
  sess->gen = gen;
  sess->byName = false;
  sess->given = skip;
  sess->busy = true;
  // A page and the row that tells whether another follows.
  sess->feed = std::make_unique<RowFeed>(kMaxBackupRows + 1);
  SpawnOptions o;
  // Recursive with the storage's own flat listing: the engine prints each page of keys as the
  // storage sends it, where a listing of one level prints nothing before it has the whole folder.
  const bool asOf = ask.at > 0 && s.Versioned;
  // As of a moment a folder's location (see folderAsOf); its folders come from the files they held
  // then, so none is shown that held nothing.
  const std::string remote = asOf ? folderAsOf(remotePath(s, ask.prefix)) : remotePath(s, ask.prefix);
  o.argv = {program, "--config", confPath(), "lsjson", remote, "-R", "--fast-list", "--files-only", "--no-mimetype"};
  if (asOf) {
    o.argv.push_back("--s3-version-at");
    o.argv.push_back(utcStamp(ask.at));
  }
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  listingSession* raw = sess.get();
  sess->engine = std::thread([this, raw, o = std::move(o), prefix = ask.prefix, skip]() mutable {
    PhraseSpotter notFound("directory not found");
    LastLine words;
    bool readable = true;
    std::size_t seen = 0;
    auto [status, runErr] = runStreaming(
        raw->run, std::move(o), std::chrono::milliseconds(0),
        [&](std::istream& out) {
          readable = readLevelOfTree(out, prefix, [&](backupEntry e) {
            // A listing started again passes over the rows already shown.
            return seen++ < skip || raw->feed->put(std::move(e));
          });
        },
        [&](std::string_view err) {
          notFound.feed(err);
          words.feed(err);
        });
    Error result;
    if (runErr) {
      result = Error::fail(kUnreachable).because(runErr);
    } else if (raw->run.done()) {
      result = Error::fail(kClosed).because(Error::fail("the listing was stopped"));
    } else if (!status.success()) {
      // A prefix that does not exist yet is an empty folder.
      if (!status.exited || !notFound.found()) {
        const std::string how = status.exited ? "the engine exited with status " + std::to_string(status.code)
                                              : "the engine ended by signal " + std::to_string(status.signal);
        result = Error::fail(kUnreachable).because(Error::fail(how).because(clean(words.line())));
      }
    } else if (!readable) {
      result = Error::fail(kUnreadable).because(Error::fail("the engine's answer is not a listing"));
    }
    raw->feed->end(std::move(result));
    giveListingEngine();
  });
  sess->watch = std::thread([raw, idle = timing_.listingIdle] {
    while (raw->asked.wait(raw->run, idle)) {
    }
    raw->run.cancel();
  });
  MutexLock lk(listingMu_);
  listings_.push_back(sess);
  return sess;
}

std::pair<ListingPage, Error> EngineRunner::pageOfTree(const std::shared_ptr<listingSession>& sess, const Context& ctx,
                                                       const Context& req, std::size_t size,
                                                       Clock::time_point answerBy) {
  using answer = std::pair<ListingPage, Error>;
  sess->asked.kick();
  RowFeed::Taken t = sess->feed->take(req, size, answerBy);
  sess->asked.kick();
  ListingPage p;
  p.byName = false;
  bool keep = false;
  {
    MutexLock lk(listingMu_);
    if (!t.stopped && !t.err && !t.rows.empty()) {
      // The whole folder came before its first page was answered: shown as a folder read whole is.
      if (sess->given == 0 && !t.more) {
        sortByName(t.rows);
        p.byName = true;
      }
      sess->given += t.rows.size();
      if (t.left) p.total = static_cast<std::int64_t>(sess->given + *t.left);
      if (t.more) p.next = formatCursor({false, sess->given});
      // Only the newest listing is kept: another folder has been opened since an older one began.
      keep = t.more && sess->gen == listingsBegun_;
    } else if (!t.stopped && !t.err && !t.more) {
      p.byName = sess->given == 0;
      p.total = static_cast<std::int64_t>(sess->given);
    }
    sess->busy = false;
    if (!keep) std::erase(listings_, sess);
  }
  if (!keep) sess->stop();
  if (t.stopped) return answer{{}, Error::fail(kClosed).because(Error::fail("the listing was stopped"))};
  if (t.err) return answer{{}, t.err};
  if (t.rows.empty() && t.more) {
    if (req.done() && !ctx.done()) return answer{{}, Error::fail(kTooLong).because(Error::fail("no row came in time"))};
    return answer{{}, Error::fail(kClosed).because(Error::fail("the page was no longer asked for"))};
  }
  p.rows = std::move(t.rows);
  return answer{std::move(p), Error{}};
}

std::pair<ListingPage, Error> EngineRunner::pageOfWhole(std::vector<backupEntry> rows, std::size_t base,
                                                        const std::string& key, std::size_t offset, std::size_t size,
                                                        const Context& ctx, std::uint64_t gen) {
  ListingPage p;
  p.total = static_cast<std::int64_t>(base + rows.size());
  const std::size_t from = std::min(offset - std::min(offset, base), rows.size()),
                    to = std::min(rows.size(), from + size);
  p.rows.assign(std::make_move_iterator(rows.begin() + from), std::make_move_iterator(rows.begin() + to));
  if (to < rows.size()) {
    p.next = formatCursor({true, base + to});
    auto sess = std::make_shared<listingSession>();
    sess->key = key;
    sess->gen = gen;
    sess->given = base + to;
    sess->lastAsked = ctx.now();
    // The rows handed out are not asked again from this listing.
    rows.erase(rows.begin(), rows.begin() + to);
    sess->whole = std::move(rows);
    MutexLock lk(listingMu_);
    if (gen == listingsBegun_) listings_.push_back(std::move(sess));
  }
  return {std::move(p), Error{}};
}

std::pair<ListingPage, Error> EngineRunner::listPage(const Context& ctx, const Storage& s, const ListingAsk& ask) {
  using answer = std::pair<ListingPage, Error>;
  const std::size_t size = std::clamp<std::size_t>(ask.size, 1, kMaxBackupRows);
  // The time rules are each page's: a page waits so long for all its rows, and fails after listingTimeout.
  const Clock::time_point answerBy = ctx.now() + timing_.listingPageWait;
  const Context req = ctx.withTimeout(timing_.listingTimeout);
  const std::string key = listingKey(s, ask.prefix, ask.at);
  ListingCursor from;
  if (!ask.after.empty()) {
    auto c = parseCursor(ask.after);
    if (!c) return answer{{}, Error::fail(kNotAPage)};
    from = *c;
    std::shared_ptr<listingSession> sess;
    {
      MutexLock lk(listingMu_);
      for (const auto& l : listings_) {
        if (l->key == key && l->byName == from.byName && l->given == from.offset && !l->busy &&
            l->alive(ctx.now(), timing_.listingIdle)) {
          sess = l;
          sess->busy = true;
          break;
        }
      }
    }
    if (sess && sess->feed) return pageOfTree(sess, ctx, req, size, answerBy);
    if (sess) {
      std::vector<backupEntry> rest;
      {
        MutexLock lk(listingMu_);
        rest = std::move(sess->whole);
        std::erase(listings_, sess);
      }
      return pageOfWhole(std::move(rest), from.offset, key, from.offset, size, ctx, sess->gen);
    }
  }
  // Any other page starts a listing of its own, and one kept that nobody reads now is not needed.
  const std::uint64_t gen = beginListing();
  auto [found, engineErr] = path(ctx);
  if (engineErr) return answer{{}, engineErr};
  const std::string program = std::move(found);
  auto tree = [&](std::size_t skip) {
    if (!takeListingEngine()) return answer{{}, Error::fail(kStillReading)};
    return pageOfTree(startTreeListing(s, program, ask, key, skip, gen), ctx, req, size, answerBy);
  };
  if (!from.byName) return tree(from.offset);
  if (!takeListingEngine()) return answer{{}, Error::fail(kStillReading)};
  // A first page waits only a moment for the whole folder; a later one was of a folder read whole.
  const Context wait = ask.after.empty() ? req.withTimeout(timing_.listingWholeWait) : req;
  auto [rows, err] = list(wait, s, ask.prefix, ask.at);
  giveListingEngine();
  const bool outOfWait = wait.done() && !req.done();
  if (!err && rows.size() <= kWholeListingRows) {
    return pageOfWhole(std::move(rows), 0, key, from.offset, size, ctx, gen);
  }
  if (err && !outOfWait) {
    if (req.done() && !ctx.done()) return answer{{}, Error::fail(kTooLong).because(err)};
    return answer{{}, err};
  }
  if (!ask.after.empty()) return answer{{}, Error::fail(kNotAPage).because(Error::fail("the folder no longer fits"))};
  return tree(0);
}
}  // namespace stv
