// Three plug-in libraries for the runner's tests: each records that it was registered and the
// registrar it got, so the order and the pairing of names and registrars can be checked.
#include <string>

#include "engine_double.h"
#include "engine_host_window.h"

namespace {

template <int Index>
void recordRegistration(OrvelPluginRegistrarRef registrar) {
    WinDoubleRecord(
        ("plugin " + std::to_string(Index) + " registrar=" + WinDoubleRegistrarName(registrar))
            .c_str());
}

}  // namespace

std::span<const PluginLibrary> RunnerPluginLibraries() {
    static const PluginLibrary libraries[] = {
        {"test.network_info", &recordRegistration<0>},
        {"test.permissions", &recordRegistration<1>},
        {"test.url_opener", &recordRegistration<2>},
    };
    return libraries;
}
