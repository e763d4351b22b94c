// How a loopback listener answers a request that does not read as HTTP: a
// clear 400-class status, then a close that lets the client read it.
//
// For the two Beast-based listeners of the program (websocket::Listener
// and the browser view's automation server). Pure; safe from any thread.
#pragma once

#include <boost/system/error_code.hpp>

namespace vorlan::websocket {

// The status for a failed read of a request: 413 for a body over the
// limit, 431 for headers over theirs, 400 for anything else that did not
// parse; 0 when the read ended for another reason (the peer left, the
// socket was closed, the time ran out), which gets no answer.
int MalformedRequestStatus(const boost::system::error_code& ec);

}  // namespace vorlan::websocket
