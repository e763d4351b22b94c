// Addresses of the cloud runtime's WebSocket endpoints, built from the
// account service's base URL, and the working folder a repository gets in a
// cloud environment.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::remote {

// The base with its scheme mapped to ws/wss ("http" -> "ws", "https" and
// none -> "wss"), its path's trailing slashes dropped and path appended, and
// its query replaced by query (keys sorted, values escaped; an empty map
// gives no query). Fails with "missing base URL", "parse base URL: ..." or
// `unsupported base URL scheme "ftp"`. The builder is websocket::WebsocketURL,
// which the engine uses too (it cannot depend on this package).
base::Result<std::string> WebsocketURL(std::string_view base, std::string_view path,
                                       const std::map<std::string, std::string>& query);

// The last element of a repository path ("/x/proj/" -> "proj"); "." for an
// empty path or "/".
std::string DefaultRemoteWorkingDir(std::string_view repoPath);

// True for 127.0.0.0/8, ::1 and "localhost" (any case).
bool IsLoopbackHost(std::string_view host);

// Whether a client may send credentials to this WebSocket address: "wss"
// always, "ws" only to a loopback host. Otherwise fails with
// `refusing unencrypted websocket to non-loopback host "h"`.
base::Result<void> CheckCredentialedDial(std::string_view url);

}  // namespace vorlan::remote
