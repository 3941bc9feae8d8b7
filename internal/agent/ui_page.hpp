#pragma once
// The window's entry page with its token handshake, and the page's font.
#include <httplib.h>

#include <string>

namespace stv {

// "/" and every path no other route serves.
// A t parameter with the window token or the launch token kept in dir sets the window cookie.
void uiIndex(const httplib::Request& req, httplib::Response& res, int port, const std::string& token,
             const std::string& dir);

// "/font.woff2": no host, cookie or Origin test.
void uiFont(const httplib::Request& req, httplib::Response& res);

}  // namespace stv
