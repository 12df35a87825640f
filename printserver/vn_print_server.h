// VNprintServer: what the print server offers the operator interface above it: the
// controller's record and state, the link settings the job sender needs, the print status and
// the job-store settings. The application object implements it and registers itself while it
// lives; the panel and the views reach print-server state only through here.
//
// Threads: every method may be called from any thread (the implementation guards its own
// state); the registration is an atomic pointer written once at start-up and at exit.
#pragma once

#include <cstdint>
#include <string>

#include "printserver/controller/varnolt_info.h"
#include "printserver/print/print_status.h"

class VNprintServer {
  public:
    virtual ~VNprintServer() = default;

    // The controller's identity record, its state as a copy (state 0 while no control link).
    virtual VarnoltInfo Info() const = 0;
    virtual uint8_t ControllerState() const = 0;
    // The letters of the controller's extended commands (at most 10).
    virtual std::string ExtendedCommands() const = 0;
    virtual std::string ControllerAddress() const = 0;
    // Port base of the controller's links (data = base, status + 1, control + 2).
    virtual int ControllerPortBase() const = 0;
    // True when the controller is replayed from files ("-no_printer").
    virtual bool NoPrinter() const = 0;
    // The print in progress (one per program).
    virtual PrintStatus& Status() = 0;
    // Copies the printing settings to the job store (after loading and edits).
    virtual void SyncJobStoreSettings() = 0;
    // The operator's stop (3) or abort (4) of the running print, asked on the entry of that stored
    // name (empty: whichever is being sent).
    virtual void SetPrintRequest(int request, uint32_t colour, const char* text, const std::string& entry = {}) = 0;
    // The program's version text.
    virtual std::string Version() const = 0;
    // Size and free space of the job store's drive in MiB, as the panel last read them.
    virtual void SetDiskSpace(float totalMb, float freeMb) = 0;
    // The values last set with SetDiskSpace (0 before the panel read them).
    virtual void DiskSpace(float* totalMb, float* freeMb) const {
        *totalMb = 0.0f;
        *freeMb = 0.0f;
    }

    // The registered print server, null before the application object is built.
    static VNprintServer* Instance();
    static void Register(VNprintServer* server);
    // Clears the registration only when `server` is the one registered.
    static void Unregister(VNprintServer* server);
};
