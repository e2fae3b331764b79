// The native plug-ins: how a host registers them and how they answer the application module.
//
// A host asks the engine for a registrar under a plug-in's registration name
// (OrvelEngineGetPluginRegistrar) and passes it to the plug-in library's registration entry
// point. The plug-in installs one method handler on its registrar. The module reaches it through
// AppHost::invokePlugin(name, method, argument); handlers run on an engine worker thread.
#ifndef ORVEL_PLUGINS_H_
#define ORVEL_PLUGINS_H_

#include "orvel_engine.h"

// What a plug-in library marks its registration entry point with.
#if defined(_WIN32)
#define ORVEL_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ORVEL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Answers one call. Returns a malloc'ed UTF-8 text that the engine frees, or NULL when the
// method is unknown.
typedef char* (*OrvelPluginMethodHandler)(const char* method, const char* argument,
                                          void* user_data);
ORVEL_ENGINE_EXPORT void OrvelPluginRegistrarSetMethodHandler(OrvelPluginRegistrarRef registrar,
                                                              OrvelPluginMethodHandler handler,
                                                              void* user_data);

// Network information (liborvel_network_info.so, orvel_network_info.dll).
//   "addresses" -> JSON array of {"interface","family":"ipv4"|"ipv6","address"}, loopback
//                  included, in the order the system lists them.
#define ORVEL_PLUGIN_NETWORK_INFO "orvel.network_info"
void OrvelNetworkInfoPluginRegisterWithRegistrar(OrvelPluginRegistrarRef registrar);

// Permissions (liborvel_permissions.so, orvel_permissions.dll). Desktops grant everything.
//   "check" / "request" (argument: the permission's name) -> "granted"
#define ORVEL_PLUGIN_PERMISSIONS "orvel.permissions"
void OrvelPermissionsPluginRegisterWithRegistrar(OrvelPluginRegistrarRef registrar);

// Opening URLs (liborvel_url_launcher.so, orvel_url_launcher.dll): xdg-open on Linux, the
// shell (ShellExecuteW) on Windows. A file:// URL is opened only when it names an existing folder.
//   "canLaunch" (argument: URL) -> "true" | "false"
//   "launch"    (argument: URL) -> "true" when the opener started, else "false"
#define ORVEL_PLUGIN_URL_LAUNCHER "orvel.url_launcher"
void OrvelUrlLauncherPluginRegisterWithRegistrar(OrvelPluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

#endif  // ORVEL_PLUGINS_H_
