#pragma once
// The window's JSON operations on the agent's state and settings. Every one is reached through the
// guard; refusals are 400 with {"error": text}.
#include "agent/ui_http.hpp"

namespace stv {

void uiState(Agent& a, const UIRequest& req, httplib::Response& res);
void uiConnect(Agent& a, const UIRequest& req, httplib::Response& res);
void uiConfig(Agent& a, const UIRequest& req, httplib::Response& res);
void uiBackup(Agent& a, const UIRequest& req, httplib::Response& res);
void uiCancel(Agent& a, const UIRequest& req, httplib::Response& res);
void uiFS(Agent& a, const UIRequest& req, httplib::Response& res);

// Restoring from the window (restore_local.cpp).
void uiRestoreList(Agent& a, const UIRequest& req, httplib::Response& res);
void uiRestoreStart(Agent& a, const UIRequest& req, httplib::Response& res);

}  // namespace stv
