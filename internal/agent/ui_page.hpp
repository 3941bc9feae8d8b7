#pragma once
// The window's entry page with its token handshake, and the page's font.
#include <httplib.h>

#include <string>

namespace stv {

// "/" and every path no other route serves.
void uiIndex(const httplib::Request& req, httplib::Response& res, int port, const std::string& token);

// "/font.woff2": no host, cookie or Origin test.
void uiFont(const httplib::Request& req, httplib::Response& res);

}  // namespace stv
