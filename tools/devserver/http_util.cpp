#include "devserver/http_util.hpp"

#include "base/secure_compare.hpp"
#include "base/sha256.hpp"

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

bool sameSecret(std::string_view a, std::string_view b) {
  // Digests have one length, so neither the length nor the content of a secret leaks.
  return constantTimeEqual(sha256Hex(a), sha256Hex(b));
}

}  // namespace stv::dev
