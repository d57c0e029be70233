// The program srs on its command line, run as a separate process: option
// matching and its messages, the usage text, secrets files, and the
// forward/reverse pass over the addresses. Expected rewritten addresses are
// built with OpenSSL (oracle.h), never with the library under test.
#include "oracle.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

// Messages that stop the program before any address is handled, each followed by a blank line.
// Most are expected on standard error with status 1. no_action is the exception: the cases expect
// it on standard output.
const std::string no_secret = "ERROR: No secret specified\n\n";
const std::string no_alias = "ERROR: You must specify an alias\n\n";
const std::string no_action = "ERROR: You must specify one of forward, reverse or d\n\n";
const std::string exclusive = "ERROR: reverse, forward and d flags are mutually exclusive\n\n";
const std::string bad_hash_length = "ERROR: Invalid hash length\n\n";
const std::string init_failed = "ERROR: SRS initialisation failed\n\n";
const std::string socket_first = "ERROR: socket must come after d\n\n";

// Texts of the library's errors. The address pass puts them after the failing address in the lines
// built by forward_error and reverse_error, on standard output.
const std::string msg_param = "One of the parameters passed was invalid";
const std::string msg_syntax = "The SRS syntax was faulty";
const std::string msg_not_srs = "Address is not a SRS address";
const std::string msg_forged = "Hash verification failed (forged)";
const std::string msg_stamp_chars = "Time stamp contained bad characters";
const std::string msg_expired = "Time stamp expired";
const std::string msg_too_long =
    "Address was too long (either a given address or the processed return data)";
const std::string msg_too_small = "Return buffer is too small for data";

// The flag is quoted exactly as given, value included. For example, unknown("--forward=x") expects
// "ERROR: Unknown flag '--forward=x'" and then a blank line.
std::string unknown(const std::string &arg) {
    return "ERROR: Unknown flag '" + arg + "'\n\n";
}

// One line per address that failed to forward, with no blank line after it, unlike the start-up
// errors. For example, forward_error("noat", msg_param) gives "ERROR: Address 'noat' failed - One
// of the parameters passed was invalid" and a newline.
std::string forward_error(const std::string &address, const std::string &message) {
    return "ERROR: Address '" + address + "' failed - " + message + "\n";
}

// The reverse counterpart of forward_error: one line per address that could not be reversed. The
// address appears as given, even when it is empty.
std::string reverse_error(const std::string &address, const std::string &message) {
    return "ERROR: Could not validate address '" + address + "' - " + message + "\n";
}

// Each row is indented eight spaces, and the option is padded to 17 columns so every text starts
// in the same column. "--hashlength=" has 13 characters, so 4 spaces follow it.
// "--forward-domain=" has exactly 17, so the fallback of a single space applies.
std::string row(const std::string &option, const std::string &text) {
    return "        " + option + std::string(option.size() < 17 ? 17 - option.size() : 1, ' ') +
           text + "\n";
}

// The options added since the original usage text, in a block of their own
// after it, laid out in the same columns.
std::string more_options() {
    // expect_usage compares this block byte for byte with the program's help. Any change to an
    // option's wording there must be made here too, including the closing empty line.
    return "    More options (all but --version, --check and --status only after -d, --check or "
           "--status)\n" +
           row("--version", "Print the version of srs") +
           row("--user=", "Run the daemon as this user, once its socket is bound") +
           row("--pidfile=", "Write the daemon's process id to this file") +
           row("--maxchildren=", "Most connection processes at once (default 256)") +
           row("--syslog=", "Log socket of the system logger (default /dev/log)") +
           row("--verbose", "Log every successful rewrite as well") +
           row("--foreground", "Serve in this process, for a service manager") +
           row("--log=", "stderr: log to standard error instead of syslog") +
           row("--socketmap=", "Serve Postfix's socketmap protocol on this socket") +
           row("--exclude=", "Socketmap: leave senders of this domain alone") +
           row("--store=", "Database mode: sqlite:PATH, redis:/PATH, redis:HOST:PORT or "
                           "redis-sentinel:MASTER@SENTINELS") +
           row("--storeauth=", "Redis store: file whose first line is the password") +
           row("--milter=", "Serve the milter protocol on this socket (Postfix, Sendmail)") +
           row("--forward-domain=", "Milter: DOMAIN:SRS-DOMAIN, all its mail is forwarded") +
           row("--local-domain=", "Milter: DOMAIN[:SRS-DOMAIN] with mailboxes here") +
           row("--virtual=", "Milter: alias file (virtual(5)) saying which addresses forward") +
           row("--check", "Check the daemon's set-up given by the options that follow") +
           row("--queuedir=", "Postfix's queue directory, for --check (default /var/spool/postfix)") +
           row("--group=", "With --user=: run with this group; its members connect") +
           row("--metrics=", "Serve the counters for Prometheus on this socket or loopback HOST:PORT") +
           row("--status", "Print a running daemon's summary, read from its --metrics= address") +
           "\n";
}

// Everything of the usage text after its banner line: the original text,
// unchanged, then the block of the newer options.
std::string usage_after_banner() {
    // The text opens with "\n" because an empty line follows the banner. expect_usage cuts the
    // output just after the banner's own newline, so this empty line is the first thing compared.
    return "\n"
           "Syntax: srs <flags> <address>+\n"
           "\n"
           "    Actions\n" +
           row("-d", "Run daemon") + row("--forward", "Perform SRS forward on address") +
           row("--reverse", "Perform SRS reverse on address") +
           "\n"
           "    Options\n" +
           row("--address=", "Different way of specifying addresses to process") +
           row("--alias=", "Alias domain (or address) for SRS forward") +
           row("--hashlength=", "Characters in hash length") + row("--help", "Display this help") +
           row("--secret=", "SRS secret") + row("--secretfile=", "Read file for SRS secret(s)") +
           row("--separator=", "SRS separator, must be + - or =") +
           row("--socket=", "Specify SRS socket for daemon") +
           "\n"
           "Multiple secrets and addresses supported, can also use - instead of --\n"
           "\n" +
           more_options();
}

// Help must succeed silently on standard error. Of the banner, only its being non-empty is
// checked, so the banner's wording can change without breaking the usage tests. Everything after
// it must match exactly.
void expect_usage(const process::Outcome &o) {
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    const auto end = o.out.find('\n');
    // ASSERT returns from this helper when the output has no newline. Without it, substr(npos + 1)
    // would wrap to position 0 and compare the whole output.
    ASSERT_NE(end, std::string::npos);
    EXPECT_GT(end, 0u) << "the banner line is empty";
    EXPECT_EQ(o.out.substr(end + 1), usage_after_banner());
}

// SRS0 address of local@domain under the secret's first 32 characters.
std::string srs0(const std::string &secret, const std::string &stamp, const std::string &local,
                 const std::string &domain, const std::string &alias, std::size_t hash_chars = 6,
                 char separator = '=') {
    // The hash is computed over the stamp, domain and local part in that order, lower-cased, and
    // keyed with at most 32 characters of the secret. A shorter secret is kept whole by substr.
    // With secret40, the last 8 characters "wxyzABCD" have no effect. Only the first hash_chars
    // characters are used.
    const std::string hash =
        oracle::hash_text(secret.substr(0, 32), oracle::lower(stamp + domain + local))
            .substr(0, hash_chars);
    return "SRS0"s + separator + hash + "=" + stamp + "=" + domain + "=" + local + "@" + alias;
}

// An address made today with the secret, for reversing.
std::string made_with(const std::string &secret, const std::string &local = "alice",
                      const std::string &domain = "example.org") {
    // The stamp is for the current day and the alias is always fwd.example. An address made here
    // therefore passes the stamp check when reversed, and only the secret decides whether it
    // validates.
    return srs0(secret, oracle::stamp_days_ago(0), local, domain, "fwd.example");
}

// Runs a forward command line; the outcome with the day stamp it used.
std::pair<process::Outcome, std::string> run_forward(const Args &args) {
    // The stamp paired with the outcome is the one the oracle reports for the run. Callers pass it
    // to srs0 to build the exact expected line.
    return oracle::on_one_day([&] { return process::run(args); });
}

// Standard output of an address pass, which must end with status 255 and
// say nothing on standard error.
std::string pass_output(const Args &args) {
    // The address pass ends with 255 even when some addresses fail; their error lines go to
    // standard output, which is returned for comparison.
    const auto o = process::run(args);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "");
    return o.out;
}

// --help alone prints the full usage text.
TEST(CliUsage, HelpPrintsTheWholeText) {
    expect_usage(process::run({"--help"}));
}

TEST(CliOptions, OutcomeOfCommandLines) {
    // "u@" (2) + 247 + ".org" (4) gives 253 characters. The forward of this address is expected to
    // fail as too long.
    const std::string long_address = "u@" + std::string(247, 'd') + ".org"; // 253 characters
    // When usage is true, out, err and status are ignored and expect_usage checks the outcome
    // instead.
    struct Case {
        Args args;
        bool usage; // the usage text on stdout, status 0
        std::string out, err;
        int status;
    };
    // Each row is a whole command line and its expected outcome; the comments inside group them.
    // The empty-separator row uses the s suffix, so the NUL byte quoted in the message stays in
    // the std::string; a plain literal would end at it. Rows with no_action in the out column show
    // that this message goes to standard output. Rows ending in 255 reached the address pass, even
    // where an address failed.
    const Case cases[] = {
        // Nothing at all: only the missing secret, no usage text.
        {{}, false, "", no_secret, 1},
        // Help with one or two dashes, any case; nothing after it is examined.
        {{"--help"}, true, "", "", 0},
        {{"-help"}, true, "", "", 0},
        {{"--HeLp"}, true, "", "", 0},
        {{"--help", "--bogus"}, true, "", "", 0},
        {{"--help", "--forward", "--reverse"}, true, "", "", 0},
        {{"--help", "--socket=/nowhere"}, true, "", "", 0},
        {{"--help", "--hashlength=0"}, true, "", "", 0},
        // Errors are found in argument order, before a later --help.
        {{"--bogus", "--help"}, false, "", unknown("--bogus"), 1},
        {{"--forward", "--reverse", "--help"}, false, "", exclusive, 1},
        {{"--hashlength=0", "--help"}, false, "", bad_hash_length, 1},
        {{"--separator=:", "--help"}, false, "", "ERROR: Invalid separtor ':'\n\n", 1},
        {{"--socket=/nowhere", "--help"}, false, "", socket_first, 1},
        {{"--bogus", "--secretfile=/nonexistent-srs-dir/secrets"},
         false,
         "",
         unknown("--bogus"),
         1},
        // Unknown names: three dashes, lone dashes, a value on an exact name,
        // a prefix name without its '='.
        {{"---forward", "--secret=s"}, false, "", unknown("---forward"), 1},
        {{"-", "--secret=s"}, false, "", unknown("-"), 1},
        {{"--", "--secret=s"}, false, "", unknown("--"), 1},
        {{"--secret=s", "--forward=x"}, false, "", unknown("--forward=x"), 1},
        {{"--secret=s", "--address"}, false, "", unknown("--address"), 1},
        {{"--secret=s", "--reverse", "-dd"}, false, "", unknown("-dd"), 1},
        {{"--secret=s", "--reverse", "-daemon"}, false, "", unknown("-daemon"), 1},
        // Actions: one at most, in any spelling.
        {{"--forward", "--forward"}, false, "", exclusive, 1},
        {{"--reverse", "--secret=s", "-REVERSE"}, false, "", exclusive, 1},
        {{"-d", "--forward"}, false, "", exclusive, 1},
        {{"-D", "--reverse"}, false, "", exclusive, 1},
        {{"--d", "-forward"}, false, "", exclusive, 1},
        // The socket only after -d; accepted there (a later error stops the
        // program before the daemon starts).
        {{"--socket=/nowhere", "-d"}, false, "", socket_first, 1},
        {{"--reverse", "--secret=s", "--socket=/nowhere"}, false, "", socket_first, 1},
        {{"-d", "--socket=/nowhere", "--bogus"}, false, "", unknown("--bogus"), 1},
        {{"-D", "-SOCKET=/nowhere", "-x"}, false, "", unknown("-x"), 1},
        // Checks after the pass: alias, then secret, then handles, then action.
        {{"-FoRwArD", "--secret=s"}, false, "", no_alias, 1},
        {{"--secret=s", "--forward"}, false, "", no_alias, 1},
        {{"--forward"}, false, "", no_alias, 1},
        {{"--forward", "--alias=fwd.example"}, false, "", no_secret, 1},
        {{"--reverse"}, false, "", no_secret, 1},
        {{"--secret=s"}, false, no_action, "", 1},
        {{"-SECRET=s", "--address=a@b.example", "c@d.example"}, false, no_action, "", 1},
        // Hash length: read like atoi, must come out positive.
        {{"--hashlength=4abc", "--secret=s"}, false, no_action, "", 1},
        {{"-HashLength=7", "--secret=s"}, false, no_action, "", 1},
        {{"--hashlength=abc", "--secret=s"}, false, "", bad_hash_length, 1},
        {{"--hashlength=-3", "--secret=s"}, false, "", bad_hash_length, 1},
        {{"--hashlength=0", "--secret=s"}, false, "", bad_hash_length, 1},
        {{"--hashlength=", "--secret=s"}, false, "", bad_hash_length, 1},
        // ... and at most 27: a longer hash ends in the base64 pad, and no
        // address written with it could be reversed.
        {{"--hashlength=27", "--secret=s"}, false, no_action, "", 1},
        {{"--hashlength=28", "--secret=s"}, false, "", bad_hash_length, 1},
        {{"--hashlength=27x", "--secret=s"}, false, no_action, "", 1},
        {{"--hashlength=99999999999", "--secret=s"}, false, "", bad_hash_length, 1},
        // The version, at once, whatever follows.
        {{"--version", "--bogus"}, false, "srs " LIBREWRITE_TEST_VERSION "\n", "", 0},
        {{"-VERSION"}, false, "srs " LIBREWRITE_TEST_VERSION "\n", "", 0},
        {{"--version=1"}, false, "", unknown("--version=1"), 1},
        // The daemon's own options only after -d, as the socket.
        {{"--user=root", "-d"}, false, "", "ERROR: user must come after d\n\n", 1},
        {{"--pidfile=/x", "-d"}, false, "", "ERROR: pidfile must come after d\n\n", 1},
        {{"--reverse", "--maxchildren=3"}, false, "", "ERROR: maxchildren must come after d\n\n", 1},
        {{"--syslog=/x"}, false, "", "ERROR: syslog must come after d\n\n", 1},
        {{"--forward", "--verbose"}, false, "", "ERROR: verbose must come after d\n\n", 1},
        {{"--foreground", "-d"}, false, "", "ERROR: foreground must come after d\n\n", 1},
        {{"--log=stderr"}, false, "", "ERROR: log must come after d\n\n", 1},
        {{"-d", "--log=file"}, false, "", "ERROR: Invalid log 'file': use stderr or syslog\n\n", 1},
        {{"-d", "--maxchildren=0"}, false, "", "ERROR: Invalid maximum of connection processes\n\n", 1},
        {{"-d", "--maxchildren=many"}, false, "", "ERROR: Invalid maximum of connection processes\n\n", 1},
        {{"-d", "--user=no-such-user-here"}, false, "", "ERROR: Unknown user 'no-such-user-here'\n\n", 1},
        {{"-d", "--user="}, false, "", "ERROR: Unknown user ''\n\n", 1},
        {{"-d", "-MaxChildren=3", "--verbose", "--pidfile=/x", "--syslog=/y", "--bogus"},
         false,
         "",
         unknown("--bogus"),
         1},
        // Separator: its first character decides.
        {{"--separator=+-", "--secret=s"}, false, no_action, "", 1},
        {{"-Separator==", "--secret=s"}, false, no_action, "", 1},
        {{"--separator=:", "--secret=s"}, false, "", "ERROR: Invalid separtor ':'\n\n", 1},
        {{"--separator=", "--secret=s"}, false, "", "ERROR: Invalid separtor '\0'\n\n"s, 1},
        // An empty secret cannot open a handle; forwarding opens only the first.
        {{"--secret="}, false, "", init_failed, 1},
        {{"--reverse", "--secret=s", "--secret="}, false, "", init_failed, 1},
        {{"--reverse", "--secret=", "--secret=s"}, false, "", init_failed, 1},
        {{"--forward", "--alias=a.example", "--secret=", "--secret=s"}, false, "", init_failed, 1},
        {{"--forward", "--alias=a.example", "--secret=s", "--secret="}, false, "", "", 255},
        // Address pass without addresses, and lines that do not depend on the day.
        {{"--reverse", "--secret=s"}, false, "", "", 255},
        {{"--forward", "--secret=s", "--alias=x@y@z.example", "a@b.example"},
         false,
         forward_error("a@b.example", msg_param),
         "",
         255},
        {{"--forward", "--secret=s", "--alias=", "a@b.example"},
         false,
         forward_error("a@b.example", msg_param),
         "",
         255},
        {{"--forward", "--secret=s", "--alias=fwd.example", long_address},
         false,
         forward_error(long_address, msg_too_long),
         "",
         255},
        {{"--reverse", "--secret=s", "user@example.com"},
         false,
         reverse_error("user@example.com", msg_not_srs),
         "",
         255},
        {{"--reverse", "--secret=s", "SRS0=abc@fwd.example"},
         false,
         reverse_error("SRS0=abc@fwd.example", msg_syntax),
         "",
         255},
        {{"--reverse", "--secret=s", "SRS0=abcdef=!!=example.org=u@fwd.example"},
         false,
         reverse_error("SRS0=abcdef=!!=example.org=u@fwd.example", msg_stamp_chars),
         "",
         255},
        {{"--reverse", "--secret=s", "--secret=t", "--address="},
         false,
         reverse_error("", msg_param),
         "",
         255},
    };
    // Every row starts its own srs process, so no state carries over between rows.
    for (const Case &c : cases) {
        // Each argument is shown in brackets, so empty arguments stay visible in a failure report.
        // For example, {"--forward", "--secret=s"} becomes "srs [--forward] [--secret=s]".
        std::string line;
        for (const auto &a : c.args)
            line += " [" + a + "]";
        SCOPED_TRACE("srs" + line);
        const auto o = process::run(c.args);
        // Usage rows leave out the plain out/err/status comparison, since expect_usage makes those
        // checks.
        if (c.usage) {
            expect_usage(o);
            continue;
        }
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
    }
}

// Each row's options are checked by forwarding one mixed-case address and building the expected
// result with srs0 from that row's secret, alias, hash length and separator.
TEST(CliForward, OptionsShapeTheResult) {
    // Forty characters, so the row using it shows that only the first 32 affect the hash.
    const std::string secret40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    struct Case {
        Args options;
        std::string secret, alias;
        std::size_t hash_chars;
        char separator;
    };
    // Rows show that only the domain of an address given as alias is used. "4abc" reads as 4, and
    // "+-" keeps only '+'. Of two secrets only the first signs, and an empty later secret does not
    // stop a forward.
    const Case cases[] = {
        {{"--secret=s3cret", "--alias=fwd.example"}, "s3cret", "fwd.example", 6, '='},
        {{"--alias=postmaster@fwd.example", "--secret=s3cret"}, "s3cret", "fwd.example", 6, '='},
        {{"--hashlength=4abc", "--secret=s3cret", "-alias=fwd.example"},
         "s3cret",
         "fwd.example",
         4,
         '='},
        {{"-HASHLENGTH=9", "--secret=s3cret", "--alias=fwd.example"},
         "s3cret",
         "fwd.example",
         9,
         '='},
        {{"--separator=+-", "--secret=s3cret", "--alias=fwd.example"},
         "s3cret",
         "fwd.example",
         6,
         '+'},
        {{"--Separator=-", "--secret=s3cret", "--alias=fwd.example"},
         "s3cret",
         "fwd.example",
         6,
         '-'},
        {{"--secret=" + secret40, "--alias=fwd.example"}, secret40, "fwd.example", 6, '='},
        {{"--secret=first", "--secret=second", "--alias=fwd.example"},
         "first",
         "fwd.example",
         6,
         '='},
        {{"--secret=first", "--secret=", "--alias=fwd.example"}, "first", "fwd.example", 6, '='},
    };
    for (const Case &c : cases) {
        // The address comes before --forward, so options placed after an address still apply to
        // it.
        Args args{"Alice@Example.ORG", "--forward"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string line;
        for (const auto &a : args)
            line += " [" + a + "]";
        SCOPED_TRACE("srs" + line);
        // The stamp returned here goes into the expected address, which keeps "Alice" and
        // "Example.ORG" as given while the hash is made from their lower-cased form.
        const auto [o, stamp] = run_forward(args);
        EXPECT_EQ(o.out, srs0(c.secret, stamp, "Alice", "Example.ORG", c.alias, c.hash_chars,
                              c.separator) +
                             "\n");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 255);
    }
}

// The daemon's SRS domain must be a domain name; the one-shot forward
// takes its alias as it is given.
TEST(CliDaemonAlias, MustBeADomainName) {
    // mkdtemp fills in the X's in place. The "missing" folder is never created, so a daemon whose
    // alias is accepted fails when binding its socket.
    char name[] = "/tmp/srs-alias-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string socket = std::string(name) + "/missing/socket";
    // One character over the 63 that a label may hold, matching the accepted row with 63 'a's.
    const std::string long_label(64, 'a');
    // Ten-character pieces are added until the name reaches 254: 26 pieces give 260, and resize
    // keeps 254, ending in "abcd" rather than a dot.
    std::string long_name;
    while (long_name.size() < 254)
        long_name += "abcdefghi.";
    long_name.resize(254);
    struct Case {
        std::string alias;
        bool valid;
    };
    // Boundaries: a 63-character label is valid and 64 is not; a 254-character name is not. An
    // address as alias is judged by its domain.
    const Case cases[] = {
        {"srs.example", true},      {"SRS-1.Example.NET", true}, {"localhost", true},
        {"a@srs.example", true}, // an address: its domain
        {std::string(63, 'a') + ".example", true},
        {"forwarder test", false},  {"bad..domain", false},      {".srs.example", false},
        {"srs.example.", false},    {"srs_1.example", false},    {"ex=ample.org", false},
        {"", false},                {long_label + ".example", false}, {long_name, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alias);
        // Status is 1 either way. What tells the outcomes apart is whether the socket error or the
        // alias error appears, and on which stream.
        const auto o = process::run({"-d", "--socket=" + socket, "--secret=s", "--alias=" + c.alias});
        EXPECT_EQ(o.status, 1);
        if (c.valid) {
            // Accepted: the start goes on and fails only at the socket.
            EXPECT_NE(o.out.find("ERROR: Could not bind to socket"), std::string::npos) << o.out;
        } else {
            // For an alias without '@', find returns npos and npos + 1 wraps to 0, so the whole
            // alias is quoted.
            const std::string domain = c.alias.substr(c.alias.find('@') + 1);
            // rfind with position 0 tests that the message starts with this prefix; the rest of
            // the sentence is not checked.
            EXPECT_EQ(o.err.rfind("ERROR: Invalid alias '" + domain + "': the SRS domain must be", 0),
                      0u)
                << o.err;
            EXPECT_EQ(o.out, "");
        }
    }
    // Without -d the alias is not checked, so the space in "forwarder test" shows up in the
    // rewritten address.
    const auto one_shot = process::run({"--forward", "--secret=s", "--alias=forwarder test", "a@b.example"});
    EXPECT_EQ(one_shot.status, 255);
    EXPECT_NE(one_shot.out.find("@forwarder test"), std::string::npos) << one_shot.out;
    // This runs only if the mkdtemp assertion passed, since ASSERT leaves the test early.
    std::filesystem::remove_all(name);
}

TEST(CliForward, LinesFollowTheArguments) {
    // Addresses and options are mixed. "-ADDRESS=" lets an address start with a dash. "--address="
    // and the final "" are empty addresses, and "noat" has no '@'. Each produces its own line, in
    // argument order.
    const Args args{"first@a.example",        "--forward",  "-ADDRESS=-dash@b.example",
                    "--alias=me@fwd.example", "--address=", "second@c.example",
                    "--secret=s3cret",        "noat",       ""};
    const auto [o, stamp] = run_forward(args);
    // Structured bindings cannot be captured by name before C++20, so stamp is captured by
    // reference through an init-capture.
    auto good = [&, &stamp = stamp](const std::string &local, const std::string &domain) {
        return srs0("s3cret", stamp, local, domain, "fwd.example") + "\n";
    };
    // The results come out in the order the addresses were given, successes and errors
    // interleaved. The "me@" part of the alias is dropped.
    EXPECT_EQ(o.out, good("first", "a.example") + good("-dash", "b.example") +
                         forward_error("", msg_param) + good("second", "c.example") +
                         forward_error("noat", msg_param) + forward_error("", msg_param));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 255);
}

TEST(CliForward, ResultMustFitItsBuffer) {
    // SRS0= + 6 hash + '=' + 2 stamp + '=' + 11 address + '@' + alias.
    struct Case {
        std::size_t alias_length;
        bool fits;
    };
    // The fixed parts add up to 5 + 6 + 1 + 2 + 1 + 11 + 1 = 27 characters. An alias of 228 gives
    // 255 and is accepted; 229 gives 256 and fails as too small.
    const Case cases[] = {{228, true}, {229, false}};
    for (const Case &c : cases) {
        // alias_length - 8 'f' characters followed by the 8 characters of ".example" give exactly
        // alias_length.
        const std::string alias = std::string(c.alias_length - 8, 'f') + ".example";
        SCOPED_TRACE("alias of " + std::to_string(alias.size()) + " characters");
        const auto [o, stamp] =
            run_forward({"--forward", "--secret=s3cret", "--alias=" + alias, "u@d.example"});
        const std::string expected = srs0("s3cret", stamp, "u", "d.example", alias);
        // This stops the row if the hash or stamp width differs from the assumed 6 and 2, since
        // the boundary would then be somewhere else.
        ASSERT_EQ(expected.size(), c.fits ? 255u : 256u);
        EXPECT_EQ(o.out, c.fits ? expected + "\n" : forward_error("u@d.example", msg_too_small));
        EXPECT_EQ(o.status, 255);
    }
}

TEST(CliReverse, OutcomesOfAddresses) {
    // Made with "s3" in mixed case; reversing gives back the local part and domain with their
    // case.
    const std::string today = made_with("s3", "Bob", "Example.NET");
    const std::string forged = made_with("other");
    // 40 days old, expected to fail as expired. month_old, at 30 days, is expected to reverse.
    const std::string expired =
        srs0("s3", oracle::stamp_days_ago(40), "bob", "example.net", "fwd.example");
    const std::string month_old =
        srs0("s3", oracle::stamp_days_ago(30), "bob", "example.net", "fwd.example");
    struct Case {
        Args args;
        std::string out;
    };
    // The third secret is tried after two that fail and reverses the address. A failure gives one
    // line naming the last error, not one line per secret.
    const Case cases[] = {
        // Only the third secret made it: one line, nothing about the others.
        {{"--reverse", "--secret=s1", "--secret=s2", "--secret=s3", today}, "Bob@Example.NET\n"},
        {{"--reverse", "--secret=s3", today}, "Bob@Example.NET\n"},
        {{"--reverse", "--secret=s1", "--secret=s2", today}, reverse_error(today, msg_forged)},
        {{"--reverse", "--secret=s3", forged}, reverse_error(forged, msg_forged)},
        {{"--reverse", "--secret=s1", "--secret=s3", expired}, reverse_error(expired, msg_expired)},
        {{"--reverse", "--secret=s3", month_old}, "bob@example.net\n"},
        {{"--reverse", "--secret=s1", "--secret=s3", "plain@example.com"},
         reverse_error("plain@example.com", msg_not_srs)},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += " [" + a + "]";
        SCOPED_TRACE("srs" + line);
        // pass_output also checks that standard error stays empty and the status is 255.
        EXPECT_EQ(pass_output(c.args), c.out);
    }
}

TEST(CliReverse, LinesFollowTheArguments) {
    const std::string by_two = made_with("two", "carol", "c.example");
    const std::string by_one = made_with("one", "dave", "d.example");
    const std::string by_three = made_with("three", "erin", "e.example");
    // by_two comes before --reverse, and the secrets come after some addresses. Every secret still
    // applies to every address, since the whole line is read first. by_three's secret is never
    // given, so it is reported as forged.
    const Args args{by_two,
                    "--reverse",
                    "-address=" + by_one,
                    "--secret=one",
                    "plain@example.com",
                    "--secret=two",
                    "--ADDRESS=" + by_three};
    EXPECT_EQ(pass_output(args), "carol@c.example\ndave@d.example\n" +
                                     reverse_error("plain@example.com", msg_not_srs) +
                                     reverse_error(by_three, msg_forged));
}

TEST(CliReverse, LowerCasedAddressWarns) {
    // A sender whose hash holds a capital letter, so lower-casing changes it.
    std::string local, address;
    // address.substr(5, 6) is the six-character hash after "SRS0=". Local parts alice0, alice1,
    // ... are tried until the hash contains a capital letter; address.empty() makes the first
    // round run.
    for (int i = 0; address.empty() || address.substr(5, 6) == oracle::lower(address.substr(5, 6));
         ++i) {
        local = "alice" + std::to_string(i);
        address = made_with("s3cret", local, "example.org");
    }
    // Lower-casing the whole address changes only the hash, since the local part and domain are
    // already lower-case.
    const std::string folded = oracle::lower(address);
    // The address is still reversed, and the warning line follows the result on standard output,
    // not on standard error.
    EXPECT_EQ(pass_output({"--reverse", "--secret=s3cret", folded}),
              local + "@example.org\nWARNING: Case broken on hash in address '" + folded + "'\n");
}

// Each test gets a fresh temporary folder for its files.
class CliSecretsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/srs-cli-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A secrets file as it should be: mode 0600.
    std::string write(const std::string &name, const std::string &content, mode_t mode = 0600) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    // Reverses an address made with `secret`, with the given secret options.
    static std::string reversed(const std::string &secret, Args options) {
        options.insert(options.begin(), "--reverse");
        options.push_back(made_with(secret));
        return pass_output(options);
    }
    std::string dir_;
};

TEST_F(CliSecretsFile, EmptyLinesAreSkipped) {
    // "first" is the first non-empty line, so forwarding signs with it. "second" still counts for
    // reversing. A file of newlines alone gives no secret.
    const std::string file = write("secrets", "\n\nfirst\n\n\nsecond\n\n");
    const auto [o, stamp] =
        run_forward({"--forward", "--alias=fwd.example", "--secretfile=" + file, "a@b.example"});
    EXPECT_EQ(o.out, srs0("first", stamp, "a", "b.example", "fwd.example") + "\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(reversed("second", {"--secretfile=" + file}), "alice@example.org\n");

    const std::string only_empty = write("empty", "\n\n\n");
    const auto none = process::run({"--reverse", "--secretfile=" + only_empty});
    EXPECT_EQ(none.err, no_secret);
    EXPECT_EQ(none.status, 1);
}

TEST_F(CliSecretsFile, CarriageReturnBelongsToTheSecret) {
    // The secret read is "abc\r". An address made with it is forged under --secret=abc but
    // reverses with the file.
    const std::string file = write("secrets", "abc\r\n");
    const auto [o, stamp] =
        run_forward({"--forward", "--alias=fwd.example", "--secretfile=" + file, "a@b.example"});
    const std::string address = srs0("abc\r", stamp, "a", "b.example", "fwd.example");
    EXPECT_EQ(o.out, address + "\n");
    EXPECT_EQ(pass_output({"--reverse", "--secret=abc", address}),
              reverse_error(address, msg_forged));
    EXPECT_EQ(pass_output({"--reverse", "--secretfile=" + file, address}), "a@b.example\n");
}

TEST_F(CliSecretsFile, LastLineWithoutNewline) {
    // "two" has no newline after it and is still read as a secret.
    const std::string file = write("secrets", "one\ntwo");
    EXPECT_EQ(reversed("two", {"--secretfile=" + file}), "alice@example.org\n");
    EXPECT_EQ(reversed("one", {"--secretfile=" + file}), "alice@example.org\n");
}

TEST_F(CliSecretsFile, LongLinesAreReadInPieces) {
    // A line of 1023 + 4 characters is two secrets; a line of exactly 1023
    // characters leaves an empty piece behind, which is skipped.
    const std::string first(1023, 'L');
    const std::string file =
        write("secrets", first + "tail\n" + std::string(1023, 'y') + "\nlast\n");
    const Args options{"--secretfile=" + file};
    EXPECT_EQ(reversed("tail", options), "alice@example.org\n");
    EXPECT_EQ(reversed("last", options), "alice@example.org\n");
    // Only 32 characters of a secret count, so the 1023-character piece is matched by its first
    // 32.
    EXPECT_EQ(reversed(first.substr(0, 32), options), "alice@example.org\n");
}

TEST_F(CliSecretsFile, ManySecretsAllCount) {
    std::string content;
    // Forty one-line secrets, to show that every line is kept, not only a fixed first few.
    for (int i = 1; i <= 40; ++i)
        content += "secret" + std::to_string(i) + "\n";
    const std::string file = write("secrets", content);
    EXPECT_EQ(reversed("secret40", {"--secretfile=" + file}), "alice@example.org\n");
    // With "--secret=x" first, secret33 is the 34th secret and still reverses.
    EXPECT_EQ(reversed("secret33", {"--secret=x", "--secretfile=" + file}), "alice@example.org\n");
}

TEST_F(CliSecretsFile, SecretsKeepArgumentOrder) {
    // Forwarding uses the first secret in argument order; reversing takes
    // them all.
    const std::string file = write("secrets", "fromfile\nfromfile2\n");
    struct Case {
        Args options;
        std::string first_secret;
    };
    // In the first row the file comes first, so its first line signs. In the second, the
    // command-line secret does, and "-SecretFile=" is matched whatever its case.
    const Case cases[] = {
        {{"--secretfile=" + file, "--secret=cmdline"}, "fromfile"},
        {{"--secret=cmdline", "-SecretFile=" + file}, "cmdline"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_secret);
        Args args{"--forward", "--alias=fwd.example", "a@b.example"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto [o, stamp] = run_forward(args);
        EXPECT_EQ(o.out, srs0(c.first_secret, stamp, "a", "b.example", "fwd.example") + "\n");
        // Every secret, from either source, is tried when reversing.
        for (const char *secret : {"fromfile", "fromfile2", "cmdline"})
            EXPECT_EQ(reversed(secret, c.options), "alice@example.org\n") << secret;
    }
}

TEST_F(CliSecretsFile, FilesThatCannotServeAreRefused) {
    // 1 << 20 = 1048576 bytes. big is one byte over with its newline and is refused; just_fits is
    // exactly 1048576 bytes with its newline and is accepted.
    const std::string mib(1 << 20, 'a');
    auto cannot_read = [](const std::string &path, const std::string &why) {
        return "ERROR: Could not read file '" + path + "': " + why + "\n\n";
    };
    const std::string nul = "it holds a NUL byte, which would cut a secret short";
    struct Case {
        std::string name, path, err;
        int status;
    };
    // The s suffix keeps the NUL inside the content; a plain literal would end at "sec".
    const std::string with_nul = write("nul", "first\nsec\0ret\n"s);
    const std::string big = write("big", mib + "\n");
    const std::string just_fits = write("fits", mib.substr(1) + "\n");
    // 0640 and 0604 give read access to the group or to others. Each yields a warning on standard
    // error, and the run still goes on to the address pass with status 255.
    const std::string loose = write("loose", "secret\n", 0640);
    const std::string others = write("others", "secret\n", 0604);
    const std::string not_regular = "it is not a regular file";
    const std::string fifo = dir_ + "/fifo";
    // A FIFO is refused as not regular, and the case's name says the run does not wait on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"NUL byte", with_nul, cannot_read(with_nul, nul), 1},
        {"a device", "/dev/zero", cannot_read("/dev/zero", not_regular), 1},
        {"a directory", dir_, cannot_read(dir_, not_regular), 1},
        {"a FIFO: refused, never waited on", fifo, cannot_read(fifo, not_regular), 1},
        {"over 1 MiB", big, cannot_read(big, "it is larger than 1 MiB"), 1},
        {"exactly 1 MiB", just_fits, "", 255},
        {"group may read", loose,
         "WARNING: Secrets file '" + loose + "' can be read by group or others; make it mode 0600\n",
         255},
        {"others may read", others,
         "WARNING: Secrets file '" + others + "' can be read by group or others; make it mode 0600\n",
         255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // There are no addresses, so an accepted file leads to an empty pass with status 255.
        const auto o = process::run({"--reverse", "--secretfile=" + c.path});
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
    }
    // What a file gave counts only when all of it could be read.
    EXPECT_EQ(process::run({"--reverse", "--secretfile=" + with_nul, "--secret=x",
                            made_with("first")})
                  .out,
              "");
}

// The daemon's secrets file belongs to root, to the user running srs or
// to the daemon's user; a symbolic link is followed only when it does too.
// (As root: files of other users are made with chown.)
TEST_F(CliSecretsFile, FilesOfOtherUsersAreRefused) {
    // Under the CI variable a non-root run fails rather than skipping, so the check cannot pass
    // unnoticed.
    if (geteuid() != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "CI runs the tests as root; this one needs it";
        GTEST_SKIP() << "needs root, to give files to other users";
    }
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    const std::string root_file = write("root", "secret\n");
    const std::string foreign = write("foreign", "secret\n");
    // A gid of -1 leaves the file's group as it is and changes only the owner.
    ASSERT_EQ(chown(foreign.c_str(), other, static_cast<gid_t>(-1)), 0);
    auto link = [&](const std::string &name, const std::string &target, uid_t owner) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        // lchown changes the owner of the link itself, not of its target, which is what the link
        // rules test.
        EXPECT_EQ(lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        return path;
    };
    const std::string good_link = link("good-link", root_file, 0);
    const std::string foreign_link = link("foreign-link", root_file, other);
    const std::string link_to_foreign = link("link-to-foreign", foreign, 0);
    // The relative target resolves against the link's own folder, leading to foreign-link and on
    // to root_file.
    const std::string chain = link("chain", "foreign-link", 0); // relative, as links often are
    const std::string of_user = "it belongs to user " + std::to_string(other);
    const std::string neither = ", neither root nor the daemon's user";
    struct Case {
        std::string name;
        Args options;
        std::string err;
        int status;
    };
    auto refused = [&](const std::string &path, const std::string &why) {
        return "ERROR: Could not read file '" + path + "': " + why + neither + "\n\n";
    };
    // A status of 255 marks a file that passed the ownership check. The run still ends with 1, at
    // the socket.
    const Case cases[] = {
        {"root's file", {"--secretfile=" + root_file}, "", 255},
        {"root's link to root's file", {"--secretfile=" + good_link}, "", 255},
        {"another user's file", {"--secretfile=" + foreign}, refused(foreign, of_user), 1},
        {"another user's link", {"--secretfile=" + foreign_link},
         refused(foreign_link, "it leads through a symbolic link of user " + std::to_string(other)),
         1},
        {"root's link to another user's link to root's file", {"--secretfile=" + chain},
         refused(chain, "it leads through a symbolic link of user " + std::to_string(other)), 1},
        {"root's link to another user's file", {"--secretfile=" + link_to_foreign},
         refused(link_to_foreign, of_user), 1},
    };
    // A daemon whose start passes the check fails only later, at its
    // socket (in a missing folder).
    const std::string socket = "--socket=" + dir_ + "/missing/socket";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.options;
        // -d comes first, since --socket= must follow it.
        args.insert(args.begin(), {"-d", socket});
        const auto o = process::run(args);
        EXPECT_EQ(o.status, 1);
        // Accepted rows show no ownership error and fail only at binding the socket.
        if (c.status == 255) {
            EXPECT_EQ(o.err.find("neither root"), std::string::npos) << o.err;
            EXPECT_NE(o.out.find("ERROR: Could not bind to socket"), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.err, c.err);
            EXPECT_EQ(o.out, "");
        }
    }
    // The one-shot actions take any regular file: root may compute with the
    // daemon's file, owned by the daemon's user.
    EXPECT_EQ(process::run({"--reverse", "--secretfile=" + foreign, made_with("secret")}).out,
              "alice@example.org\n");
    // The daemon's user may own it, with --user= before or after the file.
    for (const Args &args : {Args{"-d", "--secretfile=" + foreign, "--user=nobody", socket},
                             Args{"-d", "--user=nobody", "--secretfile=" + foreign, socket}}) {
        const auto o = process::run(args);
        EXPECT_EQ(o.err.find("neither root"), std::string::npos) << o.err;
        EXPECT_NE(o.out.find("ERROR: Could not bind to socket"), std::string::npos) << o.out;
        EXPECT_EQ(o.status, 1);
    }
}

TEST_F(CliSecretsFile, MissingFileIsReported) {
    const std::string missing = dir_ + "/missing";
    // The second line shows that a missing file is reported during the argument pass, before the
    // later --help is reached. It also shows that "-SECRETFILE=" is matched whatever its case.
    const Args cases[] = {
        {"--secretfile=" + missing},
        {"--secret=s", "--reverse", "-SECRETFILE=" + missing, "--help"},
    };
    for (const Args &args : cases) {
        const auto o = process::run(args);
        EXPECT_EQ(o.out, "");
        // Unlike an unreadable file, a missing one gives "Could not open" with no reason after it.
        EXPECT_EQ(o.err, "ERROR: Could not open file '" + missing + "'\n\n");
        EXPECT_EQ(o.status, 1);
    }
}

} // namespace
