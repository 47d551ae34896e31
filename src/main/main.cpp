// Process entry. The two builds differ only in the configuration compiled in here.
#include "shell/app_config.h"

namespace {

// The build's configuration, chosen by the identifier the build passes in; an identifier
// without a configuration does not compile (null is not dereferenceable here).
constexpr const tavrin::shell::AppConfig& kConfig =
    *tavrin::shell::find_app_config(TAVRIN_IDENTIFIER);
static_assert(kConfig.identity.product_name == TAVRIN_PRODUCT_NAME);
static_assert(kConfig.identity.version_text == TAVRIN_VERSION);

}  // namespace

int main() { return 0; }
