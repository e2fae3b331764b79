/*
 * Keeps plug-in registrars by name and dispatches method calls to their handlers. registrar()
 * hands out one registrar per name, creating it on first request, and setHandler() fills in its
 * handler and user data later. call() looks the handler up under the lock and then runs it
 * unlocked, turning its heap-allocated C string into a std::string.
 */
#include "core/plugins.h"

#include <cstdlib>

namespace orvel::engine {

OrvelPluginRegistrar_* PluginRegistry::registrar(const std::string& name) {
    std::lock_guard lock(_mutex);
    // Names are unique because an existing registrar is always returned instead of adding a second
    // one with the same name.
    for (auto& r : _registrars)
        if (r->name == name) return r.get();
    // Registrars are held by unique_ptr, so the pointer handed out stays valid when the vector
    // grows.
    _registrars.push_back(std::make_unique<OrvelPluginRegistrar_>());
    _registrars.back()->name = name;
    _registrars.back()->owner = this;
    return _registrars.back().get();
}

void PluginRegistry::setHandler(OrvelPluginRegistrar_* registrar, OrvelPluginMethodHandler handler,
                                void* user) {
    std::lock_guard lock(_mutex);
    registrar->handler = handler;
    registrar->userData = user;
}

std::vector<std::string> PluginRegistry::names() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    for (auto& r : _registrars) out.push_back(r->name);
    return out;
}

std::optional<std::string> PluginRegistry::call(const std::string& name, const std::string& method,
                                                const std::string& argument) const {
    OrvelPluginMethodHandler handler = nullptr;
    void* user = nullptr;
    {
        std::lock_guard lock(_mutex);
        // The loop doesn't stop early, but names are unique, so at most one registrar matches.
        for (auto& r : _registrars)
            if (r->name == name) {
                handler = r->handler;
                user = r->userData;
            }
    }
    // An unknown name and a registrar that never got a handler both give nothing.
    if (!handler) return std::nullopt;
    // The handler runs outside the lock, so it may call back into the registry without
    // deadlocking.
    char* answer = handler(method.c_str(), argument.c_str(), user);
    if (!answer) return std::nullopt;
    std::string out(answer);
    // The answer is released with std::free, so a handler must allocate it with malloc or a
    // related function.
    std::free(answer);
    return out;
}

}  // namespace orvel::engine
