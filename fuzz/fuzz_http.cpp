// The metrics front end's request reader on arbitrary bytes, against a
// model: a head is judged only once it has ended (a blank line) or grown
// to the limit, only "GET /metrics" (a query allowed) is served, and a
// prefix of a request never gets another verdict than the request once
// its head has ended; the reply to every verdict is one whole HTTP
// response whose Content-Length is its body's.
#include "metrics.h"

#include <cstdlib>
#include <string>

namespace {

using Status = srs_tool::HttpRequest::Status;

void check(bool ok) {
    if (!ok) std::abort();
}

bool head_ended(std::string_view bytes) {
    return bytes.find("\r\n\r\n") != std::string_view::npos ||
           bytes.find("\n\n") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const Status status = srs_tool::parse_http_request(bytes).status;
    const std::size_t line_end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, line_end);

    if (status == Status::incomplete)
        check(!head_ended(bytes) && bytes.size() < srs_tool::max_http_request);
    if (status == Status::metrics)
        check(head_ended(bytes) && (line.starts_with("GET /metrics HTTP/1.") ||
                                    line.starts_with("GET /metrics?")));
    if (status == Status::not_found || status == Status::not_allowed)
        check(head_ended(bytes));
    if (bytes.size() < srs_tool::max_http_request && !head_ended(bytes))
        check(status == Status::incomplete || status == Status::bad);

    // What was judged on a part stays judged on the whole: the reader may
    // be called again with more bytes.
    for (std::size_t cut = 0; cut < bytes.size() && cut < 64; ++cut) {
        const Status early = srs_tool::parse_http_request(bytes.substr(0, cut)).status;
        if (early != Status::incomplete) check(early == status);
    }

    if (status != Status::incomplete && status != Status::metrics) {
        const std::string reply = srs_tool::http_reply(status);
        const std::size_t end = reply.find("\r\n\r\n");
        check(reply.starts_with("HTTP/1.1 ") && end != std::string::npos);
        const std::size_t length = reply.find("Content-Length: ");
        check(length != std::string::npos &&
              std::strtoul(reply.c_str() + length + 16, nullptr, 10) == reply.size() - end - 4);
    }
    return 0;
}
