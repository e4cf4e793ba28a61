// Placeholders for the parts of the config package still being written: they
// link and fail with an error, so nothing pretends to load a configuration.
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {
std::unexpected<base::Error> notYet() { return base::Fail("config: not implemented yet"); }
}  // namespace

base::Result<std::shared_ptr<Loaded>> LoadYAML(const std::string&) { return notYet(); }
base::Result<Root> ParseYAML(std::string_view) { return notYet(); }
std::string EncodeYAML(const Root&) { return {}; }
base::Result<Config> compileRoot(Root&) { return notYet(); }
base::Status SaveYAML(const std::string&, const Root&) { return notYet(); }
base::Result<std::shared_ptr<Loaded>> DevDefaults() { return notYet(); }
base::Status ApplyDevWithConfig(Loaded&) { return notYet(); }
std::string devCLIListen(std::string_view current) { return std::string(current); }
bool isLoopbackBind(std::string_view) { return false; }
bool AdminSettings::CheckAdminPassword(std::string_view) const { return false; }

}  // namespace postern::config
