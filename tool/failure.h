// Failures as values: what failed, in the program's own words, and why.
// The command line, standard error and the log each format one once.
#pragma once

#include <string>
#include <string_view>

namespace srs_tool {

struct Failure {
    // As the program prints it: "ERROR: ..." with its own line ends.
    std::string message;
    // The system's, the store's or the file's reason, apart; may be empty.
    std::string reason;
};

// The message without "ERROR: " and its line ends, then the reason:
// how a failure reads in the log and in a reason given onwards.
inline std::string log_form(const Failure &f) {
    std::string_view text = f.message;
    if (text.substr(0, 7) == "ERROR: ") text.remove_prefix(7);
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    std::string out(text);
    if (!f.reason.empty()) out += (out.empty() ? "" : ": ") + f.reason;
    return out;
}

} // namespace srs_tool
