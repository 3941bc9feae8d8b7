#pragma once
// JSON answers, refusals with a sentence, body decoding and secret comparison for both APIs.
#include <httplib.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace stv::dev {

// The largest request body read; larger ones get 413.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

void replyJSON(httplib::Response& res, std::string body, int status = 200);

template <class T>
void reply(httplib::Response& res, const T& record) {
  replyJSON(res, json::encode(record));
}

void replyOK(httplib::Response& res);
// A refusal: status with {"error": sentence}.
void replyError(httplib::Response& res, int status, const std::string& sentence);
// err must be an Error::http.
void replyRefusal(httplib::Response& res, const Error& err);
// The sentence for a refusal that carries no body of its own (unknown path, oversized body).
std::string defaultSentence(int status);

// A decoding failure for the log, without the text the parser quotes (it may be part of a secret).
std::string loggable(const Error& decodeFailure);

// Answers 400 for a body that did not decode, with a sentence; why goes to the log.
void refuseBody(const httplib::Request& req, httplib::Response& res, const Logger& log, const Error& why);

// Decodes the body into record; on failure answers 400 and gives false.
template <class T>
bool readBody(const httplib::Request& req, httplib::Response& res, const Logger& log, T& record) {
  if (auto err = json::decode(req.body, record)) {
    refuseBody(req, res, log, err);
    return false;
  }
  return true;
}

// Compares two secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace stv::dev
