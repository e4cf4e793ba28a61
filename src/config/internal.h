// Declarations shared by the files of the config package and its tests, not
// by other packages: the validation rules, the development overlay and the
// runtime extras that the compile step runs in a fixed order.
// Everything here reports failure as a base::Error value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace postern::config {

// Compilation; other packages use its public name (CompileTest).
base::Result<Config> compileRoot(Root& root);

// Validation of a document (read-only; reads MAILADMIN_* and the file system).
base::Status validateYAML(const Root& root);
base::Status validateAdmin(const Root& root);
bool adminEnabled(const Root& root);
bool isEffectiveDev(const Root& root);
std::string domainOf(std::string_view addr);
// The optional delivery keys (outbound_tls, bounce_notices): their rules,
// and their compiled form.
base::Status validateDeliveryKeys(const ServerYAML& server);
void compileDeliveryKeys(const ServerYAML& server, Config& cfg);
// The optional relay_host and srs blocks: their rules, and their compiled
// form, which reads the secret files (so compiling can fail there).
base::Status validateRelayKeys(const Root& root);
base::Status compileRelayKeys(const Root& root, Config& cfg);
// The optional spam_filter block: its rules, and its compiled form.
base::Status validateSpamFilter(const Root& root);
base::Status compileSpamFilter(const Root& root, Config& cfg);
// The optional mailbox keys (mailbox_format, imap_passwd_file).
base::Status validateMailboxKeys(const ServerYAML& server);
void compileMailboxKeys(const ServerYAML& server, Config& cfg);
// The optional LMTP keys (mailbox_transport, lmtp_address).
base::Status validateLMTPKeys(const ServerYAML& server);
void compileLMTPKeys(const ServerYAML& server, Config& cfg);
// domains[].dkim: the rules of one domain's keys, and the compiled form of
// all (keys by lower-cased domain; signing: some key is not retired).
base::Status validateDKIM(const DomainYAML& domain);
void compileDKIM(const std::vector<DomainYAML>& domains,
                 std::map<std::string, std::vector<DKIMKeyYAML>, std::less<>>& out,
                 bool& signing);
// The compiled-record check run at the end of compilation.
base::Status validateConfig(const Config& cfg);

// Development block and demo seeding (may change the document).
void applyDevBlock(Root& root);
void seedDemoMail(Root& root);
// DisableRealOutbound, Admin and DevUI, partly from the environment.
base::Status applyRuntimeExtras(const Root& root, Config& cfg);

// The listen address -dev gives the SMTP listener in place of current.
std::string devCLIListen(std::string_view current);
// True for a listen address on a loopback host.
bool isLoopbackBind(std::string_view addr);

// The built-in names used in development mode.
inline constexpr std::string_view kDevSecondDomain = "example.test";
inline constexpr std::string_view kDemoDomain = "demo.example";

// An environment variable trimmed; empty when unset.
std::string envTrimmed(const char* name);

}  // namespace postern::config
