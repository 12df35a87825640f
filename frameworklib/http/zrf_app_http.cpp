// The application object's HTTP services: starting the one server, forwarding, web events.
#include <cstdlib>
#include <cstring>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/system/zrf_web_event.h"
#include "frameworklib/ui/zrf_panel.h"

// The framework's own pages (zrf_http_pages.cpp), registered after the application's.
void ZRFhttpRegisterBuiltinPages();
// Removes stored backup uploads no restore form can name any more (zrf_http_parm_pages.cpp).
void ZRFhttpRemoveStaleUploads();

namespace {

void WebEventSink(int event) {
    ZRFhttp::NotifyEvent(event);
}

// The value of a "-name:value" switch of the command line ("" when absent), up to the next
// blank, as the program reads it when it checks the value.
std::string SwitchValue(const std::string& commandLine, const char* name) {
    size_t at = ZRFapp::SwitchAt(commandLine, name);
    if (at == std::string::npos) return {};
    at += std::strlen(name);
    size_t end = commandLine.find(' ', at);
    return commandLine.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

void ZRFapp::StartHttpServer(const char* rootPrefix, int port) {
    if (HttpServer) return;
    // Ports below 1024 need privileges on Linux: "-http_port:" moves the server.
    const std::string portText = SwitchValue(CommandLine, "-http_port:");
    // Plain digits only: a sign or blank is no port number (and is said so by the program).
    if (!portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos &&
        std::stol(portText) <= 65535)
        port = static_cast<int>(std::stol(portText));
    // Origins whose pages may call the server with credentials (none by default).
    const std::string origins = SwitchValue(CommandLine, "-http_origins:");
    if (!origins.empty()) ZRFhttp::SetCorsAllowList(origins.c_str());

    ZRFhttp::SetAppLink(ZRFhttpAppLink{
        [this](char* name, const char* password) { return CheckUser(name, password, true); },
        [this] { return DisableHttpAuthentication != 0; },
        [this] { return DataPath; },
    });
    // The panel publishes its pages while somebody follows the event stream; the panel of the
    // moment is asked each time (it may come after the server, or go before it).
    ZRFhttp::SetPanelLink(ZRFhttpPanelLink{
        [](bool on) {
            if (thePanel) thePanel->eventStream = on;
        },
        [] {
            if (thePanel) thePanel->UpdateAllPages(-1);
        },
        [](int* width, int* height) {
            if (!thePanel) return;
            *width = thePanel->width;
            *height = thePanel->height;
        },
        [] {
            if (thePanel) thePanel->ValueChanged(nullptr);
        },
        [](int code) {
            if (thePanel) thePanel->EndModalLoop(code);
        },
    });
    ZRFhttpRegisterBuiltinPages();
    ZRFhttpRemoveStaleUploads();

    auto* server = new ZRFhttp;  // owned: the application object's destructor ends it
    server->SetRoot(rootPrefix);
    // Connections one client address may hold open at once: plain decimal digits, 1 to the
    // port's cap; any other value given (empty, signed, not a number) is said and not used.
    if (SwitchAt(CommandLine, "-http_per_address:") != std::string::npos) {
        const std::string perAddress = SwitchValue(CommandLine, "-http_per_address:");
        const bool digits = !perAddress.empty() && perAddress.size() <= 9 &&
                            perAddress.find_first_not_of("0123456789") == std::string::npos;
        const int n = digits ? std::stoi(perAddress) : 0;
        // Any other value leaves the default (the program says so, with the value).
        if (n >= 1 && n <= ZRFsocket::kMaxConnections) server->SetAddressLimit(n);
    }
    HttpServer = server;
    ZRFsetWebEventSink(&WebEventSink);
    server->Listen("HTTP", port, true, true, true);
}

void ZRFapp::StopHttpServer() {
    if (HttpServer) HttpServer->StopServing();
}

void ZRFapp::SetHttpForwarding(const char* prefix, const char* host, int port) {
    if (HttpServer) HttpServer->SetForwarding(prefix, host, port);
}

void ZRFapp::NotifyWebEvent(int eventId) {
    ZRFhttp::NotifyEvent(eventId);
}
