#pragma once
// JSON records described by a field table: written in table order (optionally leaving empty
// members out), read with keys matched case-insensitively (exact match preferred), unknown
// members ignored, null lists read as empty. A member of the wrong type keeps the field's
// starting value and is reported as a decode error; decoding never throws.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace stv::json {

using Value = nlohmann::json;

// Streams compact or indented JSON text; indent > 0 gives one line per member.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void number(std::int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  void raw(std::string_view text);  // an already encoded value
  // Moves the text out, so call it once, after the last container is closed.
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();
  int indent_;
  std::string out_;
  // The last entry tells whether the innermost container already has a member, and so whether the
  // next one needs a comma. The stack is empty at the top level.
  std::vector<bool> hasMember_;  // per open container
  // Set by key and cleared by the value that follows it.
  bool afterKey_ = false;
};

// Appends s as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void appendQuoted(std::string& out, std::string_view s);

template <class R>
struct Field;

template <class R>
using Fields = std::vector<Field<R>>;

template <class T>
concept Record = requires {
  T::jsonFields();
};

enum class Omit { Never, WhenEmpty };

// ---- values -------------------------------------------------------------------------

struct Decoder {
  std::vector<std::string> errors;
  std::string path;
  // The path grows as records are entered, so a bad port inside server gives "cannot read
  // .server.port as an integer". List positions and map keys are not part of it.
  void typeError(std::string_view want) { errors.push_back("cannot read " + path + " as " + std::string(want)); }
};

inline void put(Writer& w, const std::string& v) { w.string(v); }
inline void put(Writer& w, bool v) { w.boolean(v); }
inline void put(Writer& w, std::int64_t v) { w.number(v); }
inline void put(Writer& w, double v) { w.number(v); }
void put(Writer& w, const Value& v);
template <class T>
void put(Writer& w, const std::vector<T>& v);
template <class T>
void put(Writer& w, const std::map<std::string, T>& v);
template <class T>
void put(Writer& w, const std::optional<T>& v);
template <Record R>
void put(Writer& w, const R& r);

void take(const Value& in, std::string& v, Decoder& d);
void take(const Value& in, bool& v, Decoder& d);
void take(const Value& in, std::int64_t& v, Decoder& d);
void take(const Value& in, double& v, Decoder& d);
// A raw Value accepts whatever is there, null included, so it has no type error.
inline void take(const Value& in, Value& v, Decoder&) { v = in; }
template <class T>
void take(const Value& in, std::vector<T>& v, Decoder& d);
template <class T>
void take(const Value& in, std::map<std::string, T>& v, Decoder& d);
template <class T>
void take(const Value& in, std::optional<T>& v, Decoder& d);
template <Record R>
void take(const Value& in, R& r, Decoder& d);

inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(std::int64_t v) { return v == 0; }
inline bool isEmpty(double v) { return v == 0; }
inline bool isEmpty(const Value& v) { return v.is_null(); }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <Record R>
bool isEmpty(const R&) {
  return false;
}

// ---- field table ----------------------------------------------------------------------

template <class R>
struct Field {
  std::string key;
  Omit omit;
  std::function<bool(const R&)> empty;
  std::function<void(Writer&, const R&)> write;
  std::function<void(const Value&, R&, Decoder&)> read;
};

// The closures capture just the member pointer, and T picks the put, take and isEmpty overloads at
// compile time. That lets one table hold members of different types.
template <class R, class T>
Field<R> field(std::string key, T R::*member, Omit omit = Omit::Never) {
  return Field<R>{
      std::move(key),
      omit,
      [member](const R& r) { return isEmpty(r.*member); },
      [member](Writer& w, const R& r) { put(w, r.*member); },
      [member](const Value& in, R& r, Decoder& d) { take(in, r.*member, d); },
  };
}

template <Record R>
void put(Writer& w, const R& r) {
  w.beginObject();
  for (const auto& f : R::jsonFields()) {
    if (f.omit == Omit::WhenEmpty && f.empty(r)) continue;
    w.key(f.key);
    f.write(w, r);
  }
  w.endObject();
}

bool equalFoldAscii(std::string_view a, std::string_view b);

// Because the document's keys are walked rather than the table, members that are absent keep what
// r held before the call.
template <Record R>
void take(const Value& in, R& r, Decoder& d) {
  if (in.is_null()) return;
  if (!in.is_object()) return d.typeError("an object");
  const auto& fields = R::jsonFields();
  for (const auto& [k, v] : in.items()) {
    const Field<R>* match = nullptr;
    // The whole table is searched for the exact key before case is ignored, so with fields "id"
    // and "ID" each spelling reaches its own field.
    for (const auto& f : fields) {
      if (f.key == k) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (equalFoldAscii(f.key, k)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    auto saved = d.path.size();
    d.path += "." + match->key;
    match->read(v, r, d);
    // Cutting the path back gives the next member the same prefix to start from.
    d.path.resize(saved);
  }
}

template <class T>
void put(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) put(w, e);
  w.endArray();
}

template <class T>
void put(Writer& w, const std::map<std::string, T>& v) {
  w.beginObject();
  for (const auto& [k, e] : v) {
    w.key(k);
    put(w, e);
  }
  w.endObject();
}

template <class T>
void put(Writer& w, const std::optional<T>& v) {
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void take(const Value& in, std::vector<T>& v, Decoder& d) {
  if (in.is_null()) {
    v.clear();
    return;
  }
  if (!in.is_array()) return d.typeError("a list");
  // The list is built aside and then replaces the old contents. An element of the wrong type still
  // takes its place as a default T, so later elements keep their positions.
  std::vector<T> out;
  out.reserve(in.size());
  for (const auto& e : in) {
    T item{};
    take(e, item, d);
    out.push_back(std::move(item));
  }
  v = std::move(out);
}

template <class T>
void take(const Value& in, std::map<std::string, T>& v, Decoder& d) {
  if (in.is_null()) {
    v.clear();
    return;
  }
  if (!in.is_object()) return d.typeError("an object");
  for (const auto& [k, e] : in.items()) {
    T item{};
    take(e, item, d);
    // Maps merge where lists replace: entries of v that the input does not name stay, and a named
    // one is rebuilt from a default T.
    v[k] = std::move(item);
  }
}

template <class T>
void take(const Value& in, std::optional<T>& v, Decoder& d) {
  if (in.is_null()) {
    v.reset();
    return;
  }
  // Starting from the present value lets an object change just the members it names.
  T item = v.value_or(T{});
  auto before = d.errors.size();
  take(in, item, d);
  // A scalar of the wrong type leaves v as it was, set or not. An object is stored despite errors,
  // so that a record keeps the members that did decode.
  if (d.errors.size() == before || in.is_object()) v = std::move(item);
}

// ---- documents --------------------------------------------------------------------------

inline constexpr int kMaxDepth = 256;

// Parses text; nullopt (with why) when it is not JSON or nested deeper than kMaxDepth. Never throws.
std::optional<Value> parse(std::string_view text, std::string* why = nullptr);

template <class T>
std::string encode(const T& v, int indent = 0) {
  Writer w(indent);
  put(w, v);
  return w.take();
}

// Fills r from text. Members that decode are kept even when others fail.
template <class T>
Error decode(std::string_view text, T& r) {
  std::string why;
  auto doc = parse(text, &why);
  if (!doc) return Error::fail("invalid JSON: " + why);
  Decoder d;
  take(*doc, r, d);
  // Reading goes on past a bad member and collects every error, but the caller gets just the
  // first; r may be partly filled by then.
  if (!d.errors.empty()) return Error::fail(d.errors.front());
  return {};
}

// Does the same as decode for a document that is already parsed, and also keeps the members that
// decoded.
template <class T>
Error decodeValue(const Value& doc, T& r) {
  Decoder d;
  take(doc, r, d);
  if (!d.errors.empty()) return Error::fail(d.errors.front());
  return {};
}

}  // namespace stv::json
