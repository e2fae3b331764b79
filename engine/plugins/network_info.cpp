// The machine's network addresses, as the system lists them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "orvel/plugins.h"

namespace {

nlohmann::ordered_json addresses() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const char* family = nullptr;
        if (a->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            family = "ipv4";
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
            family = "ipv6";
        } else {
            continue;
        }
        list.push_back({{"interface", a->ifa_name}, {"family", family}, {"address", text}});
    }
    freeifaddrs(all);
    return list;
}

char* answer(const char* method, const char*, void*) {
    if (std::strcmp(method, "addresses") == 0) return strdup(addresses().dump().c_str());
    return nullptr;
}

}  // namespace

extern "C" ORVEL_ENGINE_EXPORT void OrvelNetworkInfoPluginRegisterWithRegistrar(
    OrvelPluginRegistrarRef registrar) {
    OrvelPluginRegistrarSetMethodHandler(registrar, answer, nullptr);
}
