// The one-shot actions.
#include "oneshot.h"

#include "replies.h"

#include <cstdio>

namespace srs_tool {

// Arguments are taken in command-line order; each outcome goes to standard output before the next
// address is handled.
int process_addresses(int argc, char **argv, const CommandLine &line, const Keyring &keys) {
    for (int i = 1; i < argc; ++i) {
        const auto address = address_argument(argv[i]);
        // Option arguments yield nothing and are skipped; bare arguments and --address= values are
        // rewritten.
        if (!address) continue;
        Reply reply;
        if (line.run_mode == RunMode::forward)
            forward_address(reply, keys, *address, line.alias->data());
        else
            reverse_address(reply, keys, *address);
        std::fwrite(reply.text().data(), 1, reply.text().size(), stdout);
    }
    return 255;
}

} // namespace srs_tool
