#include "core/app.h"
#include "platform/shell.h"

namespace veltrin::platform {

Services headless_services(const std::filesystem::path& data_dir) {
    Services s;
    s.secrets = std::make_shared<FileSecretStore>(data_dir / "secrets.json");
    return s;
}

int run_serve(AppState&, const CommandTable&, const ServeOptions&) {
    diag("serve mode is not available in this build");
    return 1;
}

}  // namespace veltrin::platform
