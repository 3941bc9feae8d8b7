// Searching the backup by name: one engine listing of the files below a folder, filtered by the
// engine to the keys with the text somewhere on their path, read as it arrives and matched here.
#include "agent/engine/search.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_errors.hpp"
#include "agent/engine/engine_runner.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"

namespace stv {

namespace {

constexpr const char* kSearchUnreadable = "The backup could not be read.";
constexpr const char* kSearchUnreachable = "The backup could not be read. Check the internet connection and try again.";
constexpr const char* kSearchNoPlace = "Other folders of the backup are still being read. Wait a moment and try again.";
constexpr const char* kSearchTooLong =
    "Searching this folder of the backup is taking too long. Search in a folder inside it, or for a longer part of "
    "the name.";
constexpr const char* kSearchStopped = "The search was stopped.";

// The next code point of s at i, moving i on; a byte that does not start one stands for itself,
// above every code point, so that it matches only itself.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    i++;
    return 0x110000 + b;
  }
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; k++) {
    const auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cont >> 6) != 0x2) {
      i++;
      return 0x110000 + b;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

// The lower case of the capitals the engine's case-blind filter knows beside A to Z.
char32_t foldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return 's';
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c == 0x212A) return 'k';  // Kelvin sign
  return c;
}

std::u32string folded(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(foldCase(nextCodePoint(s, i)));
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = nextCodePoint(s, i);
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

const json::Value* recordMember(const json::Value& record, std::string_view name) {
  for (const auto& [k, v] : record.items()) {
    if (json::equalFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// Thrown out of the parser's callback to stop reading.
struct stopReading {};

// A search's location as of a moment: a folder, as the listing's (see folderAsOf in listing.cpp).
std::string searchedAsOf(const std::string& remote) {
  return !remote.empty() && remote.back() == '/' ? remote : remote + "/";
}

}  // namespace

std::string searchTextProblem(std::string_view text) {
  if (text.empty()) return "Enter part of a name to search for.";
  if (text.size() > kMaxSearchText) return "That is too long to search for. Enter a shorter part of the name.";
  if (text.find('/') != std::string_view::npos) return "A name holds no \"/\". Enter part of one name.";
  const bool control =
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (control || !validUtf8(text)) return "That cannot be searched for. Enter part of a name as it is written.";
  return "";
}

std::string filterLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (std::string_view("*?[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool nameHolds(std::string_view name, std::string_view text) {
  if (text.empty()) return true;
  const std::u32string n = folded(name), t = folded(text);
  return std::search(n.begin(), n.end(), t.begin(), t.end()) != n.end();
}

bool readMatches(std::istream& in, const std::string& prefix, std::string_view text,
                 const std::function<bool(backupEntry)>& match) {
  const std::u32string wanted = folded(text);
  auto holds = [&](std::string_view name) {
    const std::u32string n = folded(name);
    return std::search(n.begin(), n.end(), wanted.begin(), wanted.end()) != n.end();
  };
  // The folders given: the storage gives the files of a folder together, but the bound is the matches.
  std::set<std::string> given;
  auto record = [&](const json::Value& r) {
    const json::Value* isDir = recordMember(r, "IsDir");
    if (isDir && isDir->is_boolean() && isDir->get<bool>()) return;
    const json::Value* p = recordMember(r, "Path");
    if (!p || !p->is_string()) p = recordMember(r, "Name");
    if (!p || !p->is_string()) return;
    const std::string& path = p->get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      const std::string_view name(path.data() + start, slash - start);
      if (name.empty() || !holds(name)) continue;
      std::string rel = path.substr(0, slash + 1);
      if (!given.insert(rel).second) continue;
      backupEntry e;
      e.Dir = true;
      e.Name = name;
      e.Key = prefix + rel;
      if (!match(std::move(e))) throw stopReading{};
    }
    const std::string_view name(path.data() + start, path.size() - start);
    if (name.empty() || !holds(name)) return;
    backupEntry e;
    e.Name = name;
    e.Key = prefix + path;
    if (const json::Value* size = recordMember(r, "Size"); size && size->is_number_integer())
      e.Size = size->get<std::int64_t>();
    if (const json::Value* mod = recordMember(r, "ModTime"); mod && mod->is_string()) {
      e.Modified = rfc3339Seconds(mod->get_ref<const std::string&>()).value_or(0);
    }
    if (!match(std::move(e))) throw stopReading{};
  };
  // Each record is dropped once read, so that a listing of any length takes the memory of one.
  auto each = [&](int depth, json::Value::parse_event_t event, json::Value& parsed) {
    if (depth != 1) return true;
    if (event == json::Value::parse_event_t::object_end) {
      record(parsed);
      return false;
    }
    return event != json::Value::parse_event_t::value;
  };
  try {
    const json::Value all = json::Value::parse(in, each);
    return all.is_array() || all.is_null();
  } catch (const stopReading&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<SearchResult, Error> EngineRunner::search(const Context& ctx, const Storage& s, const SearchAsk& ask) {
  using answer = std::pair<SearchResult, Error>;
  if (auto problem = searchTextProblem(ask.text); !problem.empty()) return answer{{}, Error::fail(problem)};
  auto [program, engineErr] = path(ctx);
  if (engineErr) return answer{{}, engineErr};
  // A search counts as a listing; one kept for later pages gives its place up when none is free.
  if (!takeListingEngine()) {
    beginListing();
    if (!takeListingEngine()) return answer{{}, Error::fail(kSearchNoPlace)};
  }
  struct place {
    EngineRunner& r;
    ~place() { r.giveListingEngine(); }
  } held{*this};

  // The text goes in the filter's pattern only, every character of it literal there. The engine
  // sends the files whose name holds it and those below a folder whose name does; which is which is
  // told here, also so that an engine that filters less shows nothing else.
  const std::string pattern = "*" + filterLiteral(ask.text) + "*";
  const bool asOf = ask.at > 0 && s.Versioned;
  SpawnOptions o;
  o.argv = {program,
            "--config",
            confPath(),
            "lsjson",
            asOf ? searchedAsOf(remotePath(s, ask.prefix)) : remotePath(s, ask.prefix),
            "-R",
            "--fast-list",
            "--files-only",
            "--no-mimetype",
            "--ignore-case",
            "--include=" + pattern,
            "--include=" + pattern + "/**"};
  if (asOf) {
    o.argv.push_back("--s3-version-at");
    o.argv.push_back(utcStamp(ask.at));
  }
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  o.pipeStdout = true;
  o.pipeStderr = true;

  SearchResult result;
  bool full = false, readable = true;
  PhraseSpotter notFound("directory not found");
  LastLine words;
  const Context limit = ctx.withTimeout(timing_.listingTimeout);
  // Ended as soon as one match more than are given has come.
  const Context engineRun = limit.child();
  auto [status, runErr] = runStreaming(
      engineRun, std::move(o), std::chrono::milliseconds(0),
      [&](std::istream& out) {
        readable = readMatches(out, ask.prefix, ask.text, [&](backupEntry e) {
          if (result.rows.size() == kMaxSearchRows) {
            full = true;
            engineRun.cancel();
            return false;
          }
          result.rows.push_back(std::move(e));
          return true;
        });
      },
      [&](std::string_view err) {
        notFound.feed(err);
        words.feed(err);
      });
  if (runErr) return answer{{}, Error::fail(kSearchUnreachable).because(runErr)};
  if (full) {
    result.more = true;
    return answer{std::move(result), Error{}};
  }
  if (ctx.done()) return answer{{}, Error::fail(kSearchStopped).because("the search was cancelled")};
  if (limit.done()) {
    if (result.rows.empty()) return answer{{}, Error::fail(kSearchTooLong).because("no match came in time")};
    result.more = true;
    return answer{std::move(result), Error{}};
  }
  if (!status.success()) {
    // A folder not in storage holds nothing, for instance before the first backup.
    if (status.exited && notFound.found()) return answer{};
    const std::string how = status.exited ? "the engine exited with status " + std::to_string(status.code)
                                          : "the engine ended by signal " + std::to_string(status.signal);
    return answer{{}, Error::fail(kSearchUnreachable).because(Error::fail(how).because(clean(words.line())))};
  }
  if (!readable) return answer{{}, Error::fail(kSearchUnreadable).because("the engine's answer is not a listing")};
  return answer{std::move(result), Error{}};
}

}  // namespace stv
