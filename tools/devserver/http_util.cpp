/*
 * Builds the JSON answers and refusals, and holds the hashing and comparison helpers for secrets.
 * Answers funnel into replyJSON(), and refusals reach it through replyError(), so they share one
 * shape. A body that fails to decode goes through refuseBody(), which logs a shortened cause and
 * sends the client a fixed sentence.
 */
#include "devserver/http_util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace stv::dev {

namespace {

struct ErrorBody {
  std::string Error;
  static const json::Fields<ErrorBody>& jsonFields() {
    static const json::Fields<ErrorBody> f{json::field("error", &ErrorBody::Error)};
    return f;
  }
};

}  // namespace

void replyJSON(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void replyOK(httplib::Response& res) { replyJSON(res, R"({"ok":true})"); }

void replyError(httplib::Response& res, int status, const std::string& sentence) {
  // Encoding a record, rather than joining strings, keeps the JSON valid when the sentence
  // contains quotes.
  replyJSON(res, json::encode(ErrorBody{sentence}), status);
}

void replyRefusal(httplib::Response& res, const Error& err) {
  // An error that carries no HTTP status goes out as 500, still with its own message.
  replyError(res, err.isHttp() ? err.status() : 500, err.message());
}

std::string loggable(const Error& decodeFailure) {
  std::string text = decodeFailure.message();
  // The parser's message repeats input after this marker, so everything from there on is dropped;
  // a message without the marker stays whole.
  if (auto quote = text.find("; last read:"); quote != std::string::npos) text.resize(quote);
  return text;
}

void refuseBody(const httplib::Request& req, httplib::Response& res, const Logger& log, const Error& why) {
  log.logf("refused {} {}: {}", req.method, req.path, loggable(why));
  replyError(res, 400,
             json::Value::accept(req.body) ? "The request does not have the expected form."
                                           : "The request is not valid JSON.");
}

std::string defaultSentence(int status) {
  switch (status) {
    case 404:
      return "There is nothing at this address.";
    case 413:
      return "The request is too large.";
    case 400:
      return "The request could not be read.";
    default:
      return "The server could not answer this request.";
  }
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
}

// Writes two lowercase digits for each byte, high half first: 0xA7 gives 10 and 7, so "a7".
std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Digests have one length, so neither the length nor the content of a secret leaks.
  std::string da = sha256Hex(a), db = sha256Hex(b);
  // Both strings are 64 hex digits, so one size serves for both, and CRYPTO_memcmp does not stop
  // at the first difference.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace stv::dev
