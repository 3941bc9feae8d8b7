#pragma once
// The window's JSON operations on the agent's state and settings, through its backend. Every one is
// reached through the guard; refusals are 400 with {"error": text}.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/window/ui_http.hpp"

namespace stv {

class WindowBackend;

using UIHandler = void (*)(WindowBackend&, const UIRequest&, HttpReply&);

// 400 with {"error": message}, the message cleaned of storage and engine details.
void uiErr(const WindowBackend& agent, HttpReply& res, std::string_view message);

// The bodies the window posts.
struct connectReq {
  std::string Code;
  static const json::Fields<connectReq>& jsonFields();
};

struct restoreReq {
  std::vector<std::string> Items;
  std::string Dest;
  std::int64_t At = 0;
  static const json::Fields<restoreReq>& jsonFields();
};

void uiState(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiConnect(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiConfig(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiBackup(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiCancel(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiFS(WindowBackend& agent, const UIRequest& req, HttpReply& res);
// One history entry's problems: GET ?id= the entry's id.
void uiJob(WindowBackend& agent, const UIRequest& req, HttpReply& res);

// Restoring from the window (restore_handlers.cpp).
void uiRestoreList(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiRestoreSearch(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiRestoreVersions(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiRestoreVersion(WindowBackend& agent, const UIRequest& req, HttpReply& res);
void uiRestoreStart(WindowBackend& agent, const UIRequest& req, HttpReply& res);

}  // namespace stv
