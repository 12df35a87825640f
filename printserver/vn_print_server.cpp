/*
 * Keeps the registered print server in an atomic pointer; Unregister clears it only while the
 * given server is still registered.
 */
#include "printserver/vn_print_server.h"

#include <atomic>

namespace {

std::atomic<VNprintServer*> g_server{nullptr};

}  // namespace

VNprintServer* VNprintServer::Instance() {
    return g_server.load();
}

void VNprintServer::Register(VNprintServer* server) {
    g_server.store(server);
}

void VNprintServer::Unregister(VNprintServer* server) {
    VNprintServer* expected = server;
    g_server.compare_exchange_strong(expected, nullptr);
}
