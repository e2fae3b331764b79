// Plug-in registrars, kept by name in the order the host asked for them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel/plugins.h"

namespace orvel::engine {
class PluginRegistry;
}

struct OrvelPluginRegistrar_ {
    orvel::engine::PluginRegistry* owner = nullptr;
    std::string name;
    OrvelPluginMethodHandler handler = nullptr;
    void* userData = nullptr;
};

namespace orvel::engine {

class PluginRegistry {
  public:
    OrvelPluginRegistrar_* registrar(const std::string& name);
    void setHandler(OrvelPluginRegistrar_* registrar, OrvelPluginMethodHandler handler, void* user);
    // Names in the order their registrars were first asked for.
    std::vector<std::string> names() const;
    // Any thread. Nothing when the plug-in or the method is unknown.
    std::optional<std::string> call(const std::string& name, const std::string& method,
                                    const std::string& argument) const;

  private:
    mutable std::mutex _mutex;
    std::vector<std::unique_ptr<OrvelPluginRegistrar_>> _registrars;
};

}  // namespace orvel::engine
