// scribon-eventlog forward: the command line of the forwarder (forward.cpp).
#include <memory>
#include <stdexcept>
#include <string>

#include "command.h"
#include "forward.h"

namespace scribon::eventlog {

// Registers the subcommand and binds each option to a field of one shared ForwardOptions. Nothing
// runs here: the parser fills the fields later, and then the callback hands them to RunForward
// with the chosen store directory.
void AddForwardCommand(Commands& commands) {
    // CLI11 writes parsed values through references to these fields after this function has
    // returned, so the object has to outlive it; the callback's copy of the pointer keeps it
    // alive. commands is captured by reference and must outlive the callback too.
    auto o = std::make_shared<forward::ForwardOptions>();
    CLI::App* command = commands.Add(
        "forward", "Send entries to a syslog collector (rsyslog over RELP), resuming where it stopped",
        [&commands, o] {
            // Forwarding follows a store directory, whose cursor names the store.
            if (!commands.Globals().file.empty())
                throw UsageError("--file: forward reads a store directory (--store DIR), not a store file");
            // Only std::invalid_argument, the type ParseDestination throws for a bad URL, turns
            // into a usage error with the hint; other exceptions pass through unchanged.
            try {
                return forward::RunForward(ChooseStore(commands.Globals()).directory, *o);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string(e.what()) + " (see forward --help)");
            }
        });
    command->add_option("--to", o->to,
                         "Destination: relp://HOST:PORT, relps://HOST:PORT (TLS), tcp://HOST:PORT, udp://HOST:PORT or "
                         "unix:PATH")
        ->required()
        ->type_name("URL");
    command->add_option("-l,--log", o->logs, "Only entries of this log (repeatable)")->type_name("LOG");
    command->add_option("-s,--source", o->sources, "Only entries written under this source (repeatable)")
        ->type_name("SOURCE");
    // CLI11 takes an empty string from a check as success and other text as the error to show.
    command->add_option("--cursor-file", o->cursorFile,
                         "Where the last acknowledged entry is kept, to resume from after a restart")
        ->type_name("FILE")
        ->check([](const std::string& f) { return f.empty() ? std::string("empty file name") : std::string(); });
    command->add_flag("-f,--follow", o->follow, "Keep forwarding new entries, retrying while the collector is away");
    command->add_option("--ca", o->caFile, std::string("relps: CA certificates to verify the collector (default ") +
                                                      forward::kDefaultCaFile + ")")
        ->type_name("FILE");
    command->add_option("--cert", o->certFile, "relps: this machine's certificate")->type_name("FILE");
    command->add_option("--key", o->keyFile, "relps: the key of --cert")->type_name("FILE");
    command->add_option("--peer-name", o->peerNames,
                         "relps: a name the collector's certificate must carry (default: the URL's host; repeatable)")
        ->type_name("NAME");
    // The transports turn a timeout into milliseconds for poll: 3600 gives 3,600,000, well within
    // an int.
    command->add_option("--timeout", o->timeoutSeconds, "Seconds to wait for the collector before retrying")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 3600));
    // The range applies only to a value that is given, so 0, by which the transport knows to use
    // its own default, cannot be typed.
    command->add_option("--max-datagram", o->maxDatagramBytes,
                         "udp and unix: the largest datagram (default: 65507 for udp, the socket's limit for unix); longer messages are cut and marked")
        ->type_name("BYTES")
        ->check(CLI::Range(480, 1 << 20));
    command->add_option("--batch", o->batchEntries, "Entries per acknowledged batch")
        ->type_name("N")
        ->check(CLI::Range(1, 100000));
}

}  // namespace scribon::eventlog
