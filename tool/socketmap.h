// The socketmap front end: Postfix's socketmap lookup protocol (see
// socketmap_table(5)) on a socket of its own, for sender_canonical_maps
// (map "forward") and recipient_canonical_maps (map "reverse").
//
// A request is a netstring "LEN:NAME KEY,"; the reply a netstring "OK
// value", "NOTFOUND ", "TEMP reason" or "PERM reason". A client keeps its
// connection and sends requests one after another.
#pragma once

#include "service.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace srs_tool {

// The longest request payload read ("NAME KEY"); a longer one is refused
// without being read.
inline constexpr std::size_t max_socketmap_request = 10000;

// The longest reply payload Postfix takes.
inline constexpr std::size_t max_socketmap_reply = 100000;

struct Netstring {
    enum class Status {
        incomplete, // more bytes are needed
        complete,   // payload and size are set
        malformed,  // not a netstring
        too_long,   // its length is above the limit
    };
    Status status = Status::incomplete;
    std::string_view payload; // inside the bytes parsed
    std::size_t size = 0;     // bytes the whole netstring takes
};

// Reads the netstring at the start of `received`. Never looks past the
// limit: the length is checked before the payload is waited for.
Netstring parse_netstring(std::string_view received, std::size_t limit = max_socketmap_request);

// payload framed as a netstring.
std::string netstring(std::string_view payload);

// The reply payload to one request payload ("forward KEY" or
// "reverse KEY"), refused bounces and case warnings logged on the way.
std::string answer_socketmap(const Service &service, std::string_view request);

// Serves one connection: requests until the client closes, sends a
// malformed one, or stays idle for the daemon's idle time.
void serve_socketmap(int fd, const Service &service);

} // namespace srs_tool
