#pragma once
// The file routes. Every handler but `handleFilesGet` runs behind the token
// wrapper; the download authenticates itself (token or grant). Paths are
// confined by the roots of files/roots.hpp.
#include "net/http.hpp"

namespace files {

void handleFilesList(net::ResponseWriter& w, net::Request& r);        // /api/files/list
void handleFilesStat(net::ResponseWriter& w, net::Request& r);        // /api/files/stat
void handleFilesMkdir(net::ResponseWriter& w, net::Request& r);       // /api/files/mkdir (POST)
void handleFilesManifest(net::ResponseWriter& w, net::Request& r);    // /api/files/manifest
void handleFilesGet(net::ResponseWriter& w, net::Request& r);         // /api/files/get
void handleFilesGrant(net::ResponseWriter& w, net::Request& r);       // /api/files/grant (POST)
void handleFilesGrants(net::ResponseWriter& w, net::Request& r);      // /api/files/grants (POST)
void handleFilesPut(net::ResponseWriter& w, net::Request& r);         // /api/files/put (POST)
void handleFilesPull(net::ResponseWriter& w, net::Request& r);        // /api/files/pull (POST)
void handleFilesPullStatus(net::ResponseWriter& w, net::Request& r);  // /api/files/pull/status

}  // namespace files
